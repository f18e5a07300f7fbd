/* The local texture-sharing sender behind a flat C interface, so the host holds a sender as
 * an opaque handle and feeds it CPU pixels with plain arguments.
 *
 * On this platform a sender is a POSIX shared-memory object named after the sender
 * ("/TAVRO Zive" by default), mode 0600, laid out as local_share.h describes. It appears
 * with the first frame, is made again when the frame size changes, and is removed when the
 * sender is destroyed. One handle must not be used from two threads at once. */
#ifndef TAVRO_SPOUT_SHIM_H
#define TAVRO_SPOUT_SHIM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LocalShareSender LocalShareSender;

/* name may be null or empty: the sender is then called "TAVRO Zive". bgra non-zero shares
 * B,G,R,A pixels (format 87), zero R,G,B,A (format 28). Null when no sender can be made. */
LocalShareSender* spout_sender_create(const char* name, uint8_t bgra);

/* Null does nothing. */
void spout_sender_destroy(LocalShareSender* sender);

/* Copies one frame whose rows are pitch bytes apart (0: width*4). False for a null handle or
 * pixels, a zero size, or when the shared object cannot be made at this size. */
bool spout_sender_send(LocalShareSender* sender, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch);

#ifdef __cplusplus
}
#endif

#endif
