// Rows that only the listing needs: each cell encoded as its kind and value, held in memory
// up to a few megabytes and beyond that moved to a private, already unlinked temporary
// file in the folder the host names for scratch files, so that the renderer can measure and
// then print a table of every parameter while the host holds one row of it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/output/host_output.h"

struct HoRowStore {
    std::string buf;               // encoded rows after those in the file
    std::FILE *file = nullptr;     // the earlier rows, once buf first outgrew the limit
    bool no_file = false;          // no file could be made: every row stays in memory
    size_t rows = 0;
    ~HoRowStore() {
        if (file) std::fclose(file);
    }
};

namespace {

size_t g_spill_bytes = size_t(8) << 20;
const char *(*g_spill_folder)() = nullptr;

// A file of this process alone, gone from the folder from the start: nothing else can open
// it and nothing is left behind, however the run ends. In the folder the host names (WORK,
// or TMPDIR), which may have room where the system's temporary folder has none; there, or
// failing that in the system's, as the C library makes one.
std::FILE *spill_file() {
    const char *folder = g_spill_folder ? g_spill_folder() : std::getenv("TMPDIR");
    if (folder && *folder) {
        int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::string name = std::string(folder) + "/qalrows-XXXXXX";
            fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd >= 0) ::unlink(name.c_str());
        }
        if (fd >= 0) {
            if (std::FILE *f = ::fdopen(fd, "w+b")) return f;
            ::close(fd);
        }
    }
    return std::tmpfile();
}

void put(std::string &b, const void *p, size_t n) { b.append(static_cast<const char *>(p), n); }

void encode(std::string &b, const std::vector<HoCell> &row) {
    const uint32_t n = static_cast<uint32_t>(row.size());
    put(b, &n, 4);
    for (const HoCell &c : row) {
        const unsigned char kind = static_cast<unsigned char>(c.kind);
        put(b, &kind, 1);
        switch (c.kind) {
            case kAttrInt: case kAttrInt4: put(b, &c.i, 8); break;
            case kAttrDouble: put(b, &c.bits, 8); break;
            default: {
                const uint32_t len = static_cast<uint32_t>(c.text.size());
                put(b, &len, 4);
                b.append(c.text);
            }
        }
    }
}

// Reads the encoded rows from a file or from memory, a field at a time.
struct Source {
    std::FILE *file;
    const std::string *mem;
    size_t at = 0;
    bool get(void *p, size_t n) {
        if (file) return std::fread(p, 1, n, file) == n;
        if (mem->size() - at < n) return false;
        std::memcpy(p, mem->data() + at, n);
        at += n;
        return true;
    }
    bool text(std::string &s, size_t n) {
        s.resize(n);
        return n == 0 || get(s.data(), n);
    }
};

bool decode(Source &src, std::vector<HoCell> &row) {
    uint32_t n = 0;
    if (!src.get(&n, 4)) return false;
    row.resize(n);
    for (HoCell &c : row) {
        unsigned char kind = 0;
        if (!src.get(&kind, 1)) return false;
        c.kind = kind;
        switch (c.kind) {
            case kAttrInt: case kAttrInt4:
                if (!src.get(&c.i, 8)) return false;
                break;
            case kAttrDouble:
                if (!src.get(&c.bits, 8)) return false;
                break;
            default: {
                uint32_t len = 0;
                if (!src.get(&len, 4) || !src.text(c.text, len)) return false;
            }
        }
    }
    return true;
}

}  // namespace

void ho_set_row_spill_bytes(size_t bytes) { g_spill_bytes = bytes; }

void ho_set_spill_folder(const char *(*folder)()) { g_spill_folder = folder; }

std::shared_ptr<HoRowStore> ho_rows_new() { return std::make_shared<HoRowStore>(); }

size_t ho_rows_count(const HoRowStore &store) { return store.rows; }

bool ho_rows_in_file(const HoRowStore &store) { return store.file != nullptr; }

bool ho_rows_append(HoRowStore &s, const std::vector<HoCell> &row) {
    encode(s.buf, row);
    s.rows++;
    if (s.buf.size() < g_spill_bytes || s.no_file) return true;
    if (!s.file) {
        s.file = spill_file();
        if (!s.file) {
            s.no_file = true;
            return true;
        }
    }
    const bool ok = std::fwrite(s.buf.data(), 1, s.buf.size(), s.file) == s.buf.size();
    s.buf.clear();
    return ok && !std::ferror(s.file);
}

bool ho_rows_visit(HoRowStore &s, const std::function<bool(const std::vector<HoCell> &)> &fn) {
    std::vector<HoCell> row;
    size_t seen = 0;
    bool more = true;
    if (s.file) {
        if (std::fflush(s.file) != 0 || std::fseek(s.file, 0, SEEK_SET) != 0) return false;
        Source src{s.file, nullptr};
        // The file holds every row before those still in memory.
        while (more && seen < s.rows && decode(src, row)) {
            more = fn(row);
            seen++;
        }
        if (std::ferror(s.file) || std::fseek(s.file, 0, SEEK_END) != 0) return false;
    }
    Source mem{nullptr, &s.buf};
    while (more && seen < s.rows && decode(mem, row)) {
        more = fn(row);
        seen++;
    }
    return !more || seen == s.rows;
}

void ho_rows_clear(HoRowStore &s) {
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.buf.clear();
    s.buf.shrink_to_fit();
    s.rows = 0;
}
