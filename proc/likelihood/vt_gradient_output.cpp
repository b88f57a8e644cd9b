// The SUBGRADIENT= data set: after the estimation of a BY group the gradient records
// the objective stored at the solution are read back and written as rows, one per
// subject (at its last usable observation) or per observation, in data order.
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

void vt_grad_record_subject(GradRecordDesc *d, int n_params) {
    const ProgramSymbol *s = d->subject_symbol;
    if (!s) return;
    if (s->type == 'n') {
        std::memcpy(d->subject_slot, s->value, sizeof(double));
        return;
    }
    int width = d->record_len - 8 * n_params - 8;
    int len = s->length < width ? s->length : width;
    std::memset(d->subject_slot, ' ', size_t(width));
    std::memcpy(d->subject_slot, s->value, size_t(len));
}

namespace {

void read_failed(ProcContext *ctx) {
    host_message(kVtMsgs, kVtMsgSubgradientIo);
    mod_raise_severity(&ctx->severity, kStatusError);
}

// Appends the row held in the record buffer, with the copied variables of the current
// input observation, and puts it into the data set.
void write_row(GradRecordDesc *d) {
    OutputRecord *rec = d->out_record;
    if ((rec->flags & 2u) && rec->transfer)
        rec->transfer(rec, 0);
    else
        host_ds_write_obs(rec, 0);
    HostDataSetHead *head = host_ds_head(d->out_ds);
    if (!head->write) return;
    auto *cursor = static_cast<ObsCursor *>(d->out_cursor);
    int st = head->write(cursor);
    if (st != 0) host_io_report_status(cursor, st, kIoReportWrite);
}

}  // namespace

int vt_gradient_output(ProcContext *ctx) {
    GradRecordDesc *d = ctx->grad_rec_desc;
    if (!d || !d->out_record) return 0;
    const int n = ctx->n_params, N = ctx->n_obs_read;
    const int64_t len = d->record_len;
    // Which stored record belongs to each observation: the records come in the order
    // the objective visited the subjects, which need not be the data's order.
    const size_t bytes = size_t(N > 0 ? N : 1) * sizeof(int32_t);
    auto *index = static_cast<int32_t *>(mod_alloc(mod_root->memory, bytes, kMemRecord));
    if (!index) {
        host_message(kVtMsgs, kVtMsgSubgradientIo);
        mod_raise_severity(&ctx->severity, kStatusError);
        return 1;
    }
    for (int k = 0; k < N; k++) index[k] = -1;
    int result = 0;
    if (d->n_records > 0 && d->file) {
        if (host_util_position(d->file, 0.0) < 0) result = 1;
        for (int32_t r = 0; r < d->n_records && result == 0; r++) {
            if (host_util_read(d->file, d->record, len) < 0) {
                result = 1;
                break;
            }
            double k;
            std::memcpy(&k, d->obs_slot, sizeof k);
            if (k >= 1.0 && k <= double(N) && index[int(k) - 1] < 0) index[int(k) - 1] = r;
        }
        if (result) read_failed(ctx);
    }
    if (result == 0) {
        host_ds_rewind(ctx->input_ds, kDsRewindGroup);
        host_ds_head(ctx->input_ds)->obs_counter = ctx->group_base;
        const RandomLevel *lv = ctx->n_random ? ctx->levels[0] : nullptr;
        for (int o = 0; o < N && vt_read_next_obs(ctx, 1); o++) {
            if (lv && !lv->last_used_in_subject[o]) continue;
            if (index[o] >= 0) {
                if (host_util_position(d->file, double(index[o]) * double(len)) < 0 ||
                    host_util_read(d->file, d->record, len) < 0) {
                    read_failed(ctx);
                    result = 1;
                    break;
                }
            } else {
                for (int i = 0; i < n; i++) std::memcpy(d->record + 8 * i, &num_missing, 8);
                double k = o + 1;
                std::memcpy(d->obs_slot, &k, sizeof k);
                vt_grad_record_subject(d, n);
            }
            write_row(d);
        }
    }
    mod_free(mod_root->memory, index, int64_t(bytes));
    return result;
}
