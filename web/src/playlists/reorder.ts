/** The list with the entry at `from` taken out and put back at index `to` of the shortened
 * list: the moved entry takes the place of the row it was dropped on. Null when nothing
 * moves (same row, or either index outside the list). */
export function moveItem<T>(items: readonly T[], from: number, to: number): T[] | null {
  const n = items.length;
  if (from === to || from < 0 || to < 0 || from >= n || to >= n) return null;
  const out = [...items];
  const [moved] = out.splice(from, 1);
  out.splice(to, 0, moved);
  return out;
}
