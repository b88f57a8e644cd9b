// Message-file access: multi-label entries cut into fixed slots, entries copied into
// fields or the session's text store, the internal-error report through a message
// object, the VARDEF divisor and the lookup of a debug word in host option 4163.
#include "module/message_file.h"

#include <cstdarg>
#include <cstring>

#include "module/blank_text.h"
#include "module/module_data.h"
#include "module/output_object.h"
#include "module/session_ops.h"

namespace {

// Not const because zmsgsav returns it as char *; callers given the fallback share this one array,
// so writing through that pointer would change later fallbacks.
char kFallback[] = "????";
const char kFallbackEntry[] = "/?/?/?/?/";
constexpr int kFallbackLength = sizeof kFallback - 1;
constexpr int kFallbackEntryLength = sizeof kFallbackEntry - 1;
// The host option that lists the debug words, and the host flag a found word sets.
constexpr int kOptionDebugWords = 4163;
constexpr int kFlagDebugWord = 28;
// Each use must pass three ints and then a string, in this order.
const char kEntryError[] = "error in message file: group=%i message=%i length=%i; %s";

void *session_store() { return mod_proc_session()->text_store; }

}  // namespace

// Cuts one message entry into count slots laid end to end and returns the buffer. A negative width
// reserves one byte per slot: width -9 gives slots of 9 bytes holding at most 8 characters, while
// width 8 gives slots of 8 that may be filled. With a null buffer the slots come from the
// session's text store, and null is returned if that cannot be had.
char *zmsgtxa(int catalogue, int number, char *buffer, int width, int count) {
    const char *text = nullptr;
    int length = 0;
    if (host_message_lookup(catalogue, number, &text, &length) != 0) {
        text = kFallbackEntry;
        length = kFallbackEntryLength;
    }
    int slot = width < 0 ? -width : width;
    if (!buffer) {
        // The result is ignored because zmsgsav hands back the fallback text, not null, on
        // failure; only reading the store again shows whether it exists.
        if (!session_store()) zmsgsav(-1, -1);
        void *store = session_store();
        if (!store) return nullptr;
        // Widened before multiplying, so a large slot times count does not overflow int.
        buffer = static_cast<char *>(host_textpool_alloc(store, static_cast<int64_t>(slot) * count));
        if (!buffer) return nullptr;
    }
    int capacity = width >= 0 ? width : -width - 1;
    int status = 0, start = 0, sublength = 0, found = 0;
    int64_t state = 0;
    int r;
    // The pass on which r turns negative still counts and copies its substring. The limit on found
    // ends the loop even if r never does.
    do {
        r = host_next_substring(kHostTextFlags, text, length, 0x7FFFFFFF, &status, &start, &sublength, &state);
        found++;
        if (sublength > capacity) {
            host_internal_error(kEntryError, catalogue, number, length, "error detected by zmsgtxa.");
            host_log_printf("length of substring %i is %i which exceeds maximum allowed length of %i.", found,
                            sublength, width);
        }
        // Strings past count are counted for the check below but not copied, which keeps writes
        // inside the buffer. With width -9, the third string starts at byte 18.
        if (found <= count) mod_copy_field(text + start, sublength, buffer + static_cast<long>(found - 1) * slot, width);
    } while (r >= 0 && found < 0x100000);
    if (found != count) {
        host_internal_error(kEntryError, catalogue, number, length, "error detected by zmsgtxa.");
        host_log_printf("found %i strings when exactly %i were required.", found, count);
    }
    return buffer;
}

// The first argument picks the action: 0 resets the session's text store, -1 creates one of the
// size that follows, -2 destroys it, and other values are a catalogue followed by number, buffer
// and width. The variable arguments are read as int, char * and int, so a null buffer must be
// passed as a typed pointer. The message form does not return null: it gives the buffer, a block
// in the store or the fallback text.
char *zmsgsav(int first, ...) {
    ProcSession *ps = mod_proc_session();
    va_list ap;
    va_start(ap, first);
    struct End {
        va_list &ap;
        ~End() { va_end(ap); }
    } end{ap};
    if (first == 0) {
        if (ps->text_store) host_textpool_reset(ps->text_store, 0, 0);
        return nullptr;
    }
    if (first == -1) {
        int size = va_arg(ap, int);
        void *store = host_textpool_create(nullptr, size);
        if (!store) {
            host_set_error_state(host_error_state());
            return kFallback;
        }
        ps->text_store = store;
        return static_cast<char *>(store);
    }
    if (first == -2) {
        if (ps->text_store) host_textpool_destroy(ps->text_store);
        // Cleared so that the next message creates a new store instead of using the destroyed one.
        ps->text_store = nullptr;
        return nullptr;
    }
    int catalogue = first;
    int number = va_arg(ap, int);
    char *buffer = va_arg(ap, char *);
    int width = va_arg(ap, int);
    const char *text = nullptr;
    int length = 0;
    if (host_message_lookup(catalogue, number, &text, &length) != 0) {
        text = kFallback;
        length = kFallbackLength;
    }
    // Width 0 means fit the text: ~length is -(length + 1), so a 12-character message gets width
    // -13, a capacity of 12 and a 13-byte block.
    if (width == 0) width = ~length;
    int capacity = width >= 0 ? width : ~width;
    if (length > capacity) {
        host_internal_error(kEntryError, catalogue, number, length, "error detected by zmsgsav.");
        host_log_printf("message length exceeds maximum allowed length of %i.", capacity);
    }
    if (buffer) {
        mod_copy_field(text, length, buffer, width);
        return buffer;
    }
    if (!ps->text_store) ps->text_store = host_textpool_create(nullptr, -1);
    char *block = ps->text_store
                      ? static_cast<char *>(host_textpool_alloc(ps->text_store, width < 0 ? -width : width))
                      : nullptr;
    if (!block) {
        host_log_printf("%1zOut of memory in zmsgsav for group=%i message=%i msglen=%i len=%i.", catalogue, number,
                        length, width);
        host_set_error_state(host_error_state());
        return kFallback;
    }
    mod_copy_field(text, length, block, width);
    return block;
}

// Prints the banner as an error, then the formatted text, and returns the status of that second
// print. A null object means the session's own message object; a null or empty fmt ends after the
// banner with 0.
int mod_internal_error(MessageObject *object, const char16_t *fmt, ...) {
    if (!object) object = mod_session->messages;
    static const char16_t kBanner[] =
        u"A bug in QAL was encountered. Please include the following information if you contact Technical Support.";
    int status = mod_msgobj_print(object, kMsgError, kBanner, -1);
    if (status) mod_msgobj_report(object, kMsgError, static_cast<uint32_t>(status));
    if (!fmt || !fmt[0]) return 0;

    constexpr int kLocal = 100;
    char16_t local[kLocal + 1];
    char16_t *text = local;
    int64_t needed = 0;
    va_list ap, again;
    va_start(ap, fmt);
    // Formatting uses up ap, so the second attempt needs its own copy, taken before the first.
    va_copy(again, ap);
    int fstatus = object->ops->format(object, local, kLocal + 1, &needed, fmt, ap);
    HostMemory *pool = nullptr;
    // A text of exactly 100 characters still fits local with its terminator; one of 250 goes to a
    // pool block of 502 bytes.
    if (fstatus == 0 && needed > kLocal) {
        unsigned char description[24] = {};
        auto create = reinterpret_cast<SessionCreatePoolFn>(mod_session->ops->slot[kSessionCreatePool]);
        pool = create(mod_session, description, object, " for zhxj");
        if (!pool) {
            mod_msgobj_report(object, kMsgError, kStatusPoolFailed, u" in zhxj");
            fstatus = static_cast<int>(kStatusScratchFailed);
        } else {
            // Twice the needed length in bytes, and room for the terminator.
            auto *block = static_cast<char16_t *>(pool->ops->alloc(pool, static_cast<size_t>(needed + 1) * 2, 0));
            if (!block) {
                fstatus = static_cast<int>(kStatusScratchFailed);
            } else {
                fstatus = object->ops->format(object, block, needed + 1, &needed, fmt, again);
                text = block;
            }
        }
    }
    va_end(again);
    va_end(ap);
    if (fstatus != 0) {
        mod_msgobj_report(object, kMsgWarning, static_cast<uint32_t>(fstatus));
        // When no larger block was obtained, text still points at local, and this terminator
        // bounds the print.
        local[kLocal] = 0;
    }
    int kind = kMsgPlain;
    // A leading %1z, %2z or %3z selects error, warning or note and is stripped: "%2zLow" prints
    // "Low" as a warning.
    if (text[0] == u'%' && text[1] >= u'1' && text[1] <= u'3' && text[2] == u'z') {
        kind = text[1] == u'1' ? kMsgError : text[1] == u'2' ? kMsgWarning : kMsgNote;
        text += 3;
    }
    status = mod_msgobj_print(object, kind, text, -1);
    if (status) mod_msgobj_report(object, kMsgError, static_cast<uint32_t>(status));
    // Destroyed only after printing, since text may lie in a block of this pool.
    if (pool) host_pool_destroy(pool);
    return status;
}

// The second character of keyword decides, in upper case only. Results that are not positive, NaN
// included, become 0: for 'F', a = 3 and b = 5 give 0.
double mod_vardef_divisor(const char *keyword, double a, double b, double c) {
    double v;
    switch (keyword[1]) {
        case 'F': v = a - b; break;
        case ' ': case 0: v = a; break;
        case 'E': case 'G': v = c; break;
        // A difference that is only rounding noise beside b counts as 0: with b = 1 and c - b near
        // 1e-13, the scaled term vanishes in the sum.
        case 'D': v = b + 0.0001 * (c - b) == b ? 0 : c - b; break;
        default:
            mod_internal_error(nullptr, u"ERROR: invalid VARDEF=%.8hS.", keyword);
            v = a - b;
            break;
    }
    return v > 0 ? v : 0;
}

// Returns 0 if the word is not listed, 1 if it stands alone, or the number after '='. Later
// matches replace earlier ones, so "ABC ABC=5" gives 5 for ABC.
int mod_option_word_value(const char *word) {
    int status = 0;
    const char *option = host_option_by_number(kOptionDebugWords, &status);
    if (!option || status != 0) return 0;
    // The value is kept in 1024 bytes with its terminator: at most 1023 characters.
    char value[1024];
    size_t length = std::strlen(option);
    if (length > sizeof value - 1) length = sizeof value - 1;
    if (length == 0) return 0;
    std::memcpy(value, option, length);
    value[length] = 0;

    const uint8_t *cls = mod_root->char_class;
    const uint8_t *up = mod_root->upcase;
    // Keeps characters above 127 from becoming negative table indexes where char is signed.
    auto uc = [](char ch) { return static_cast<unsigned char>(ch); };
    if (word[0] == '-') {
        word++;
        while (*word == ' ') word++;
    }
    int result = 0;
    const char *p = value;
    while (*p) {
        while (*p && (cls[uc(*p)] & kCharClassSpace)) p++;
        if (!*p) break;
        int k = 0;
        while (word[k] && p[k] && up[uc(word[k])] == up[uc(p[k])]) k++;
        const char *at = p + k;
        bool word_ended = word[k] == 0 || word[k] == ' ';
        // A star in the option accepts an abbreviation: "AB*=3" matches ABCDEF and gives 3.
        if (*at == '*') {
            word_ended = true;
            at++;
        }
        // The listed name must end here too, so ABCD in the option does not match ABC.
        if (word_ended && (cls[uc(*at)] & kCharClassName) == 0 && *at != '_') {
            result = 1;
            if (*at == '=') {
                int v = 0;
                host_parse_integer(at + 1, static_cast<int>(std::strlen(at + 1)), &v);
                result = v;
            }
        }
        while (*p && !(cls[uc(*p)] & kCharClassSpace)) p++;
    }
    // A word listed as "=0" leaves the flag untouched, just like one not found.
    if (result != 0) {
        host_set_state_word(nullptr, -1);
        host_set_flag(kFlagDebugWord, 1);
        host_set_state_word(nullptr, 0);
    }
    return result;
}
