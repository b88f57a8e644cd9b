// The profile-point file: one scratch utility file per confidence-limit computation,
// records of 28 + 8n bytes addressed by number; created empty, deleted when done.
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/profile/profile_internal.h"

namespace {

// A failed file service is reported by the host's text and ends the step: the records are
// the only copy of the profile.
void check(int status) {
    if (status < 0) {
        host_report_status(nullptr, status);
        host_abort(kStatusWorkStream, 0);
    }
}

HostUtilFile *file_of(const PclState *s) { return static_cast<HostUtilFile *>(s->options->file); }

void seek(const PclState *s, int64_t rec) {
    VT_ASSERT(rec >= 0);
    check(host_util_position(file_of(s), static_cast<double>(rec * s->record_size)));
}

}  // namespace

void pcl_file_open(PclOptions *opt) {
    void *f = nullptr;
    const int st = nlp_stream_open(&f, "        ");
    if (st < 0 || f == nullptr) {
        host_report_status(nullptr, st < 0 ? st : -1);
        host_abort(kStatusWorkStream, 0);
    }
    opt->file = f;
}

void pcl_file_close(PclOptions *opt) {
    if (opt->file == nullptr) return;
    HostUtilFile *f = static_cast<HostUtilFile *>(opt->file);
    opt->file = nullptr;
    check(host_util_close(f));
}

void pcl_write_record(const PclState *s, int64_t rec, const ProfilePoint &head, const double *x) {
    seek(s, rec);
    HostUtilFile *f = file_of(s);
    const int n = s->saved_problem->n;
    check(host_util_write(f, &head.status, 4));
    check(host_util_write(f, &head.parameter, 4));
    check(host_util_write(f, &head.level, 4));
    check(host_util_write(f, &head.value, 8));
    check(host_util_write(f, &head.objective, 8));
    check(host_util_write(f, x, 8 * static_cast<int64_t>(n)));
}

void pcl_read_record(const PclState *s, int64_t rec, ProfilePoint *head, double *x) {
    seek(s, rec);
    HostUtilFile *f = file_of(s);
    const int n = s->saved_problem->n;
    check(host_util_read(f, &head->status, 4));
    check(host_util_read(f, &head->parameter, 4));
    check(host_util_read(f, &head->level, 4));
    check(host_util_read(f, &head->value, 8));
    check(host_util_read(f, &head->objective, 8));
    check(host_util_read(f, x, 8 * static_cast<int64_t>(n)));
}
