/* A stand-in for the NDI runtime library: the five entry points the host uses, recording
 * every call and field, plus controls for the tests (fail initialise or creation, report a
 * number of receivers). Built as its own shared library named like the runtime. */
#ifndef TAVRO_NDI_STANDIN_H
#define TAVRO_NDI_STANDIN_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The runtime's records, written out again on this side of the boundary. */
typedef struct StandinSendCreate {
  const char* p_ndi_name;
  const char* p_groups;
  bool clock_video;
  bool clock_audio;
} StandinSendCreate;

typedef struct StandinVideoFrame {
  int32_t xres, yres;
  uint32_t fourcc;
  int32_t frame_rate_n, frame_rate_d;
  float picture_aspect_ratio;
  int32_t frame_format_type;
  int64_t timecode;
  uint8_t* p_data;
  int32_t line_stride_in_bytes;
  const char* p_metadata;
  int64_t timestamp;
} StandinVideoFrame;

typedef struct StandinRecord {
  int initialize_calls;
  int create_calls;     /* calls that returned a sender */
  int create_refused;   /* calls that returned null */
  int send_calls;
  int connection_calls;
  int destroy_calls;
  int live_senders;
  char last_name[64];
  bool last_groups_null;
  bool last_clock_video, last_clock_audio;
  uint32_t last_timeout_ms;
  StandinVideoFrame last_frame;
  uint8_t last_first_pixel[4];
  void* last_sent_to;
  char events[512]; /* "i c s n d " ... one letter per call, oldest first, cut when full */
} StandinRecord;

void standin_reset(void);
void standin_fail_initialize(bool fail);
void standin_fail_create(bool fail);
void standin_set_connections(int n);
/* Makes NDIlib_send_create wait until standin_release_create() (creation racing a disable). */
void standin_hold_create(bool hold);
void standin_release_create(void);
/* Blocks until a creation is held; false after timeout_ms. */
bool standin_wait_create_held(int timeout_ms);
void standin_record(StandinRecord* out);

#ifdef __cplusplus
}
#endif

#endif
