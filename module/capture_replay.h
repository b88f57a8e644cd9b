// Replay of a message-capture object into the log, the wait on host events through
// a thread object, and the session's last-error query.
#pragma once

#include "module/output_records.h"

int mod_replay_captured_log(void *destination, MessageObject *capture, int flags);
int mod_replay_wide_text(ReplayDescriptor *d, const char16_t *text, int64_t count, int kind);
int mod_replay_narrow_text(ReplayDescriptor *d, const char *text, int64_t length);
int mod_return_zero();
int mod_thread_wait(void *thread, int count, void *const *events, int *index, uint8_t all, int timeout);
int mod_session_last_error();

// Piece sizes of the replay: wide pieces in characters, narrow pieces in bytes.
inline constexpr int kReplayWidePiece = 8180;
inline constexpr int kReplayNarrowPiece = 999;
