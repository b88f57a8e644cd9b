// Captured worker messages replayed into the log in the session's encoding, in
// pieces the print services take; every captured text is printed as data, never as
// a format. Also the event wait through a thread object and the last-error query.
#include "module/capture_replay.h"

#include <cstring>

#include "module/module_data.h"

namespace {

// Room for a whole wide piece in the widest encoding (three bytes a unit) and a NUL.
constexpr int kNarrowCapacity = 3 * kReplayWidePiece;

// The captured text is passed as an argument of fmt, so percent signs in it are not interpreted.
int print_data(ReplayDescriptor *d, const char *fmt, const char *text) {
    if (d->flags & kReplayAltPrint) return host_print_text_alt(d->destination, fmt, text);
    return host_print_text(d->destination, fmt, text);
}

// The mark is eight bytes of value 5 at the very end; a shorter text cannot hold it.
bool ends_in_page_mark(const char *text, size_t n) {
    if (n < 8) return false;
    for (size_t i = n - 8; i < n; i++)
        if (text[i] != 5) return false;
    return true;
}

}  // namespace

int mod_return_zero() { return 0; }

// Optionally swaps the label for a marker, then converts and prints the text piece by piece. With
// kReplayStripLabel a note "NOTE: Done" loses everything through the colon and one blank, leaving
// "Done" and the marker "%3z". Text without a colon is printed whole and unmarked.
int mod_replay_wide_text(ReplayDescriptor *d, const char16_t *text, int64_t count, int kind) {
    if (count <= 0 || !text) return 0;
    const char *marker = nullptr;
    if ((d->flags & kReplayStripLabel) && kind != kMsgPlain && kind != kMsgLabel) {
        int64_t colon = -1;
        for (int64_t i = 0; i < count; i++) {
            if (text[i] == u':') {
                colon = i;
                break;
            }
        }
        if (colon >= 0) {
            text += colon + 1;
            count -= colon + 1;
            if (count > 0 && text[0] == u' ') {
                text++;
                count--;
            }
            if (count <= 0) return 0;
            marker = kind == kMsgNote ? "%3z" : kind == kMsgWarning ? "%2z" : "%1z";
        }
    }
    // The three bytes in front let a marker be set before the converted text without moving it.
    // The buffer is about 24 KB, kept off the stack, with one for each thread.
    static thread_local char narrow[3 + kNarrowCapacity + 1];
    while (count > 0) {
        // When the cut falls after a high surrogate, the piece gives that unit up to the next one,
        // 8179 instead of 8180. The n > 1 test keeps a piece from shrinking to nothing, which
        // would loop forever.
        int64_t n = count < kReplayWidePiece ? count : kReplayWidePiece;
        // A piece never ends between the two halves of a surrogate pair.
        if (n < count && n > 1 && text[n - 1] >= 0xD800 && text[n - 1] < 0xDC00) n--;
        char *piece = narrow + 3;
        int64_t bytes = 0;
        auto *tc = static_cast<HostTranscoder *>(d->transcoder);
        if (!tc || tc->ops->convert(tc, text, n * 2, piece, kNarrowCapacity, &bytes) != 0) {
            // Without a transcoder, or when conversion fails, the low byte of each unit is
            // printed: plain ASCII survives, while U+20AC becomes 0xAC.
            for (int64_t i = 0; i < n; i++) piece[i] = static_cast<char>(text[i] & 0xFF);
            bytes = n;
        }
        piece[bytes] = 0;
        if (d->flags & kReplayLineMode) {
            char *line = piece;
            if (marker) {
                line = narrow;
                // In line mode the marker becomes part of the data, printed through "%s";
                // otherwise it becomes part of the format, as in "%3z%s".
                std::memcpy(line, marker, 3);
            }
            size_t len = static_cast<size_t>(bytes) + (marker ? 3 : 0);
            if (ends_in_page_mark(line, len)) host_new_page(d->destination, line);
            else print_data(d, "%s", line);
        } else if (marker) {
            char fmt[6] = {marker[0], marker[1], marker[2], '%', 's', 0};
            print_data(d, fmt, piece);
        } else {
            print_data(d, "%s", piece);
        }
        text += n;
        count -= n;
    }
    return 0;
}

// Cuts by bytes and converts nothing: 2500 bytes are printed as 999, 999 and 502. Each piece is
// copied to gain the NUL that "%s" needs.
int mod_replay_narrow_text(ReplayDescriptor *d, const char *text, int64_t length) {
    char piece[kReplayNarrowPiece + 1];
    while (text && length > 0) {
        int64_t n = length < kReplayNarrowPiece ? length : kReplayNarrowPiece;
        std::memcpy(piece, text, static_cast<size_t>(n));
        piece[n] = 0;
        print_data(d, "%s", piece);
        text += n;
        length -= n;
    }
    return 0;
}

// Returns 0 at once when nothing was captured. Otherwise it picks the encoding, fills a descriptor
// with the two replay routines and hands it to the capture object.
int mod_replay_captured_log(void *destination, MessageObject *capture, int flags) {
    if ((capture->ops->has_data(capture) & 0xFF) == 0) return 0;
    auto *nls = static_cast<HostNls *>(mod_session->nls);
    int64_t value = 0;
    auto option = reinterpret_cast<SessionOptionValueFn>(mod_session->ops->slot[kSessionOptionValue]);
    // 21 is the length of the option name and 8 the size of value. If the query fails, the default
    // encoding is used.
    int encoding = option(mod_session, u"HXNLS.QVA_SESSION_CEI", 21, 3, &value, 8) == 0
                       ? static_cast<int32_t>(value)
                       : nls->ops->default_encoding(nls);
    ReplayDescriptor d;
    std::memset(&d, 0, sizeof d);
    d.tag = kReplayTag;
    d.zero_a = &mod_return_zero;
    d.zero_b = &mod_return_zero;
    d.narrow = &mod_replay_narrow_text;
    d.wide = &mod_replay_wide_text;
    d.destination = destination;
    d.flags = static_cast<uint32_t>(flags);
    d.transcoder = nls->ops->create_transcoder(nls, encoding, 0, 0);
    auto *tc = static_cast<HostTranscoder *>(d.transcoder);
    // On failure the capture is not reset, so only a successful replay goes on to the reset below.
    // The transcoder must live until replay returns, because mod_replay_wide_text uses it through
    // the descriptor; both paths then release it.
    if (capture->ops->replay(capture, kHostTextFlags, 0, &d, 0, 0, 0, 0, 0) != 0) {
        if (tc) tc->ops->release(tc);
        return static_cast<int>(kStatusReplayFailed);
    }
    capture->ops->reset(capture);
    capture->ops->replay(capture, kHostTextFlags, 0, nullptr, 0, 0, 0, 0, 0);
    if (tc) tc->ops->release(tc);
    return 0;
}

int mod_thread_wait(void *thread, int count, void *const *events, int *index, uint8_t all, int timeout) {
    // A null thread or the session itself stands for the current thread, or the main thread if
    // there is no current one; with neither, the wait is not tried.
    if (!thread || thread == mod_session) {
        auto current = reinterpret_cast<void *(*)(HostSession *)>(mod_session->ops->slot[kSessionCurrentThread]);
        thread = current(mod_session);
        if (!thread) thread = mod_session->main_thread;
        if (!thread) return static_cast<int>(kStatusNoThread);
    }
    // The object's first word points to its table of routines, from which the wait routine is
    // taken.
    auto wait = reinterpret_cast<ThreadWaitFn>((*static_cast<void *const *const *>(thread))[kThreadWaitSlot]);
    return wait(thread, count, events, index, all, timeout);
}

int mod_session_last_error() {
    // Starts at 0, which is the answer if the query stores nothing.
    int32_t word = 0;
    auto query = reinterpret_cast<SessionQueryFn>(mod_session->ops->slot[kSessionQuery]);
    query(mod_session, kSessionQueryLastError, &word, kSessionQueryFlags);
    return word;
}
