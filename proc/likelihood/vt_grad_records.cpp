// The SUBGRADIENT= gradient records of a pass at the solution: the record file opened or
// emptied, one record per subject (or observation), and output switched off when the file
// fails.
#include <cstring>

#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/likelihood/vt_quadrature_internal.h"

namespace {

void records_off(ProcContext *ctx) {
    host_message(kVtMsgs, kVtMsgSubgradientIo);
    mod_raise_severity(&ctx->severity, kStatusWarning);
    ctx->grad_out = 0;
}

}  // namespace

// Opens the record file, or empties the one an earlier evaluation filled, and positions
// it at its start; false (output switched off) when that cannot be done.
bool vt_grad_records_begin(ProcContext *ctx) {
    GradRecordDesc *d = ctx->grad_rec_desc;
    int st;
    if (!d->file) {
        HostUtilOpenDesc od{};
        std::memcpy(od.library, d->library, 8);
        std::memcpy(od.member, d->member, 8);
        std::memcpy(od.member_type, d->member_type, 8);
        od.open_flags = d->open_flags;
        st = host_util_open(&d->file, &od);
        if ((uint32_t(st) & 0x803fffffu) != uint32_t(kUtilOpened)) d->file = nullptr;
    } else {
        st = host_util_position(d->file, -2.0);
    }
    if (!d->file || (st < 0) || host_util_position(d->file, 0.0) < 0) {
        records_off(ctx);
        return false;
    }
    d->n_records = 0;
    return true;
}

namespace vt_quad {

// One gradient record: the objective's summand t of the subject (or observation) ending
// at observation o, weighted as it was summed, with the observation number and the
// subject value.
void write_record(Pass &ps, const double *t, int o) {
    ProcContext *ctx = ps.ctx;
    GradRecordDesc *d = ctx->grad_rec_desc;
    int n = ctx->n_params;
    double r = ctx->replicate ? *ctx->replicate_value : 1.0;
    double *g = reinterpret_cast<double *>(d->record);
    for (int i = 0; i < n; i++) g[i] = r * t[i];
    double k = o + 1;
    std::memcpy(d->obs_slot, &k, sizeof k);
    vt_grad_record_subject(d, n);
    if (host_util_write(d->file, d->record, d->record_len) < 0) {
        records_off(ctx);
        ps.records = false;
        return;
    }
    d->n_records++;
}

}  // namespace vt_quad
