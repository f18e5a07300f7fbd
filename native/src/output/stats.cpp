/*
 * Copies a statistics record into a JSON object key by key, taking no lock, so pass a copy such as
 * SharedOutputStats::read returns.
 */
#include "output/stats.hpp"

namespace tavro {

fw::ordered_json output_stats_json(const OutputStats& s) {
  fw::ordered_json o;
  // Keys keep the order of their first assignment, so moving a line here reorders the page's
  // record.
  o["connected"] = s.connected;
  o["transport"] = s.transport;
  o["width"] = s.width;
  o["height"] = s.height;
  o["rx_fps"] = s.rx_fps;
  o["rx_mbps"] = s.rx_mbps;
  o["e2e_avg_ms"] = s.e2e_avg_ms;
  o["e2e_max_ms"] = s.e2e_max_ms;
  o["ndi_avail"] = s.ndi_avail;
  o["ndi_active"] = s.ndi_active;
  o["ndi_avg_ms"] = s.ndi_avg_ms;
  o["ndi_connections"] = s.ndi_connections;
  o["syphon_avail"] = s.syphon_avail;
  o["syphon_active"] = s.syphon_active;
  o["syphon_avg_ms"] = s.syphon_avg_ms;
  o["spout_avail"] = s.spout_avail;
  o["spout_active"] = s.spout_active;
  o["spout_avg_ms"] = s.spout_avg_ms;
  o["flip_avg_ms"] = s.flip_avg_ms;
  o["gaps"] = s.gaps;
  o["total_frames"] = s.total_frames;
  return o;
}

}  // namespace tavro
