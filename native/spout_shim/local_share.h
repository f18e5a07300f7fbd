/* Layout of one local share: a 64-byte header, then height rows of width*4 bytes.
 *
 * The writer brackets every frame with the sequence counter: odd while pixels are being
 * written, even when the frame is whole. A reader copies the pixels between two reads of an
 * equal, even counter. When the sender goes away or changes size it sets state to
 * LOCAL_SHARE_GONE before removing the name, so a reader knows to open the name again.
 * A sender holds a shared flock() on its object for as long as it has it open: an object
 * under the name that nobody holds a lock on is a leftover, and only such an object is
 * removed by another sender. */
#ifndef TAVRO_LOCAL_SHARE_H
#define TAVRO_LOCAL_SHARE_H

#include <stdint.h>

#define LOCAL_SHARE_MAGIC 0x48534c54u /* "TLSH" in byte order */
#define LOCAL_SHARE_VERSION 1u
#define LOCAL_SHARE_HEADER_SIZE 64u
#define LOCAL_SHARE_FORMAT_BGRA 87u /* the DXGI numbers receivers know the formats by */
#define LOCAL_SHARE_FORMAT_RGBA 28u
#define LOCAL_SHARE_LIVE 1u
#define LOCAL_SHARE_GONE 2u

typedef struct LocalShareHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t header_size;
  uint32_t format;
  uint32_t width;
  uint32_t height;
  uint32_t stride; /* always width*4 */
  uint32_t state;
  uint64_t seq;    /* odd while a frame is being written */
  uint64_t frames; /* whole frames written into this object */
  uint8_t reserved[16];
} LocalShareHeader;

#ifdef __cplusplus
static_assert(sizeof(LocalShareHeader) == LOCAL_SHARE_HEADER_SIZE, "header size is part of the layout");
#endif

#endif
