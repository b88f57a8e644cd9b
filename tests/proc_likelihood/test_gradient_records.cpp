// The gradient records of SUBGRADIENT= and their rows: the records the objective stores
// at the solution against closed-form subject gradients of the linear random-intercept
// model, the record file's failures, and the rows matched to the data by observation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host/core/host_core.h"
#include "module/module.h"
#include "tests/proc_likelihood/lk_normal_model.h"
#include "tests/support/lk_fixture.h"

namespace {

using LD = long double;

// The model's third derivatives, expression derivatives and parameter derivatives are attached
// after construction, so that Records::init can null the ones a run without random effects must
// not use.
LkModel normal_model() {
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    m.eval_d3 = normal_d3;
    m.dexprs = intercept_dexprs;
    m.eval_dp = normal_dp;
    return m;
}

// Gradient of one subject's negative log-likelihood in closed form: with m observations,
// residual sum s, within sum of squares W and lambda = s2 + m g the contribution is
// (m log 2pi + (m - 1) log s2 + log lambda + W / s2 + s^2 / (m lambda)) / 2.
std::vector<double> subject_gradient(const std::vector<double> &ys, const std::vector<double> &th) {
    // th holds the mean, the residual variance s2 and the intercept variance g, and the result has
    // the same order. Sums are kept in long double so that rounding in the reference stays small
    // beside the tolerances of the tests.
    LD m = 0, s = 0, ss = 0;
    for (double y : ys) {
        m += 1;
        s += y - th[0];
        ss += (y - th[0]) * (y - th[0]);
    }
    // ys must not be empty, because W divides by m. With g = 0, lam is just s2 and the formulas
    // stay finite, so the singular-G test can use them too. For ys = {-0.4, 0.8} and th = {1.1,
    // 0.6, 0.9}: s = -1.8, ss = 2.34, W = 0.72 and lam = 2.4, so the derivative by the mean is 1.8
    // / 2.4 = 0.75.
    const LD s2 = th[1], W = ss - s * s / m, lam = s2 + m * th[2], l2 = lam * lam;
    return {double(-s / lam), double(0.5L * ((m - 1) / s2 + 1 / lam - W / (s2 * s2) - s * s / (m * l2))),
            double(0.5L * (m / lam - s * s / l2))};
}

// The record file in memory, with failures on request.
struct FakeFile {
    // One global instance stands for the file, and the four callbacks below share it. The failure
    // flags are read on every call, so a test can switch one on between two evaluations.
    std::vector<char> bytes;
    size_t pos = 0;
    int opens = 0;
    bool fail_position = false, fail_write = false, fail_read = false;
} file;

// The handle is the address of the global, and the other callbacks ignore it. The member name is
// compared over its full eight bytes, trailing blanks included.
int f_open(HostUtilFile **out, const HostUtilOpenDesc *d) {
    EXPECT_EQ(std::memcmp(d->member, "VTRSGR  ", 8), 0);
    file.opens++;
    *out = reinterpret_cast<HostUtilFile *>(&file);
    return kUtilOpened;
}
// A position of -2 empties the file and rewinds it, while other values are taken as a byte offset
// from the start. A requested failure returns before the contents or the position change.
int f_position(HostUtilFile *, double p) {
    if (file.fail_position) return -1;
    if (p == -2.0) {
        file.bytes.clear();
        file.pos = 0;
    } else {
        file.pos = size_t(p);
    }
    return 0;
}
int f_write(HostUtilFile *, const void *b, int64_t n) {
    if (file.fail_write) return -1;
    // The buffer grows just when a write passes its end, so writing at an earlier position
    // overwrites in place. With 40-byte records, the third one starts at 80 and grows the file to
    // 120 bytes.
    if (file.bytes.size() < file.pos + size_t(n)) file.bytes.resize(file.pos + size_t(n));
    std::memcpy(file.bytes.data() + file.pos, b, size_t(n));
    file.pos += size_t(n);
    return 0;
}
int f_read(HostUtilFile *, void *b, int64_t n) {
    // A read that would pass the end fails as a whole: nothing is copied and the position stays
    // where it was.
    if (file.fail_read || file.pos + size_t(n) > file.bytes.size()) return -1;
    std::memcpy(b, file.bytes.data() + file.pos, size_t(n));
    file.pos += size_t(n);
    return 0;
}

// The rows the output writes: gradient values, observation number, numeric subject.
struct Row {
    // The same type holds a record taken from the file and a row sent to the output, so the two
    // can be compared directly.
    std::vector<double> g;
    double obs, subject;
};
// The output callbacks get no pointer to the test's state, so rows and descriptor are globals.
// Records::init clears the rows and points out_desc at its own descriptor, which must outlive the
// output call.
std::vector<Row> rows_out;
GradRecordDesc *out_desc = nullptr;
int out_transfer(OutputRecord *, int) {
    Row r;
    const double *v = reinterpret_cast<const double *>(out_desc->record);
    // The values are copied out at once, since every row passes through the same record buffer and
    // the next one overwrites it.
    r.g.assign(v, v + 3);
    std::memcpy(&r.obs, out_desc->obs_slot, 8);
    r.subject = 0;
    // Without a subject the record ends where subject_slot points, so the slot may be read only
    // when a subject symbol is set.
    if (out_desc->subject_symbol) std::memcpy(&r.subject, out_desc->subject_slot, 8);
    rows_out.push_back(r);
    return 0;
}
int out_write(ObsCursor *) { return 0; }

bool is_missing(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    // The pattern is a NaN, which compares unequal even to itself. Comparing bits also tells this
    // missing value from a NaN that arithmetic produced.
    return u == 0xFFFFD10000000000ull;
}

// The harness with a record descriptor as the set-up builds it (numeric subject s).
struct Records {
    // After init the descriptor points into this object's own members, so an initialised Records
    // must stay where it is and not be copied or moved. A test calls init, then evaluates the
    // gradient, then looks at stored() or runs the output.
    LkHarness h;
    GradRecordDesc desc{};
    std::vector<char> record;
    OutputRecord out{};
    HostDataSetHead out_head{};
    ObsCursor out_cursor{};

    // With levels = 1 the model has its random intercept and records carry a subject; with levels
    // = 0 it has neither.
    void init(const std::vector<LkRow> &data, const std::vector<double> &th, int levels = 1) {
        LkModel m = normal_model();
        if (!levels) m.eval_d3 = nullptr, m.dexprs = nullptr, m.exprs = nullptr;
        h.init(m, data, th, levels);
        HOST_REGISTER(host_util_open, f_open);
        HOST_REGISTER(host_util_position, f_position);
        HOST_REGISTER(host_util_write, f_write);
        HOST_REGISTER(host_util_read, f_read);
        // The file and the rows are shared by all Records, so init discards what an earlier one
        // left. When a test uses two, the one initialised last owns them.
        file = FakeFile{};
        rows_out.clear();
        std::memcpy(desc.library, "WORK    ", 8);
        std::memcpy(desc.member, "VTRSGR  ", 8);
        std::memcpy(desc.member_type, "UTILITY ", 8);
        desc.open_flags = 0x2000008u;
        // Three gradient values and the observation number take 32 bytes, and a subject makes it
        // 40. The slots set below must agree with this layout: the observation at byte 24, the
        // subject at byte 32.
        desc.record_len = 8 * 3 + 8 + (levels ? 8 : 0);
        record.assign(size_t(desc.record_len), 0);
        desc.record = record.data();
        desc.obs_slot = desc.record + 24;
        desc.subject_slot = desc.record + 32;
        desc.subject_symbol = levels ? &h.syms[2] : nullptr;
        out.flags = 2;
        out.transfer = out_transfer;
        out_head.write = out_write;
        out_cursor.ds = reinterpret_cast<HostDataSet *>(&out_head);
        desc.out_record = &out;
        desc.out_ds = out_cursor.ds;
        desc.out_cursor = &out_cursor;
        out_desc = &desc;
        h.ctx.grad_out = 1;
        h.ctx.grad_rec_desc = &desc;
        // Evaluations count as being at the solution from the start, so a single call stores the
        // records. Tests of the storing condition override this after init.
        h.ctx.converged = 1;
    }
    // The stored records: n gradient values, the observation number, the subject.
    std::vector<Row> stored() const {
        // Records are taken from the fake file's bytes and not through f_read, so the check of
        // what was written does not depend on reading. The count comes from the descriptor, and
        // records lie back to back from byte 0.
        std::vector<Row> rows;
        for (int r = 0; r < desc.n_records; r++) {
            const char *p = file.bytes.data() + size_t(r) * size_t(desc.record_len);
            Row row;
            row.g.resize(3);
            std::memcpy(row.g.data(), p, 24);
            std::memcpy(&row.obs, p + 24, 8);
            row.subject = 0;
            if (desc.subject_symbol) std::memcpy(&row.subject, p + 32, 8);
            rows.push_back(row);
        }
        return rows;
    }
};

// The subject values 7, 3 and 5 are out of order and their blocks differ in length (3, 2 and 4
// observations), so a mix-up of records, weights or last observations shows. The blocks end at
// observations 3, 5 and 9.
std::vector<LkRow> three_subjects() {
    return {{1.2, 0, 7, ""}, {0.3, 0, 7, ""}, {2.5, 0, 7, ""}, {-0.4, 0, 3, ""}, {0.8, 0, 3, ""},
            {1.9, 0, 5, ""}, {2.2, 0, 5, ""}, {1.1, 0, 5, ""}, {3.0, 0, 5, ""}};
}

TEST(GradientRecords, OneRecordPerSubjectWithItsClosedFormGradient) {
    // The REPLICATE weight is the subject value; records hold the weighted summand.
    const std::vector<double> th = {1.1, 0.6, 0.9};
    const std::vector<LkRow> data = three_subjects();
    Records t;
    t.init(data, th);
    t.h.ctx.replicate = 1;
    // s_cell holds the subject value of the current observation, which makes the weights 7, 3 and
    // 5.
    t.h.ctx.replicate_value = &t.h.s_cell;
    std::vector<double> grad;
    ASSERT_LT(t.h.evaluate_gradient(1, grad), kVtFailValue);
    EXPECT_EQ(t.h.ctx.grad_recs_stored, 1);
    std::vector<Row> got = t.stored();
    ASSERT_EQ(got.size(), 3u);
    const double subjects[3] = {7, 3, 5}, last[3] = {3, 5, 9};
    std::vector<double> sum(3, 0.0);
    for (int k = 0; k < 3; k++) {
        std::vector<double> ys;
        for (const LkRow &r : data)
            if (r.s == subjects[k]) ys.push_back(r.y);
        std::vector<double> ref = subject_gradient(ys, th);
        EXPECT_EQ(got[size_t(k)].subject, subjects[k]);
        EXPECT_EQ(got[size_t(k)].obs, last[k]);
        for (int i = 0; i < 3; i++) {
            // Subject 3 has the unweighted derivative 0.75 by the mean, so its record must hold 3
            // * 0.75 = 2.25.
            EXPECT_NEAR(got[size_t(k)].g[size_t(i)], subjects[k] * ref[size_t(i)], 1e-10) << k << " " << i;
            sum[size_t(i)] += got[size_t(k)].g[size_t(i)];
        }
    }
    // The records must add up to the gradient the objective itself returns, weights included.
    for (int i = 0; i < 3; i++) EXPECT_NEAR(grad[size_t(i)], sum[size_t(i)], 1e-12);

    // Only the first evaluation at the solution stores them.
    std::vector<char> kept = file.bytes;
    // Moving the mean changes the gradient, so a second storing would change the bytes and could
    // not go unnoticed.
    t.h.x[0] = 0.2;
    t.h.evaluate_gradient(1, grad);
    EXPECT_EQ(file.bytes, kept);
    EXPECT_EQ(file.opens, 1);
}

TEST(GradientRecords, StoredAtTheFinalPhaseOrAfterConvergenceOnly) {
    const std::vector<double> th = {1.1, 0.6, 0.9};
    struct Case {
        bool converged;
        double phase;
        bool stored;
    } cases[] = {{false, 4.0, false}, {false, -1.0, true}, {true, 4.0, true}};
    // Phase -1 stores without convergence, phase 4 needs convergence. Each case takes fresh
    // Records, because a set grad_recs_stored would keep later evaluations from storing.
    for (const Case &c : cases) {
        Records t;
        t.init(three_subjects(), th);
        t.h.ctx.converged = c.converged;
        t.h.optrec.phase = c.phase;
        std::vector<double> grad;
        t.h.evaluate_gradient(1, grad);
        EXPECT_EQ(t.h.ctx.grad_recs_stored, c.stored) << c.phase;
        EXPECT_EQ(t.desc.n_records, c.stored ? 3 : 0) << c.phase;
    }
}

TEST(GradientRecords, AFileThatCannotBePositionedOrWrittenSwitchesTheOutputOff) {
    const std::vector<double> th = {1.1, 0.6, 0.9};
    for (int what = 0; what < 2; what++) {
        Records plain;
        plain.init(three_subjects(), th);
        // This run without gradient output gives the value and gradient that a failing file must
        // leave untouched.
        plain.h.ctx.grad_out = 0;
        std::vector<double> want;
        double f0 = plain.h.evaluate_gradient(1, want);

        Records t;
        t.init(three_subjects(), th);
        std::vector<double> grad;
        t.h.evaluate_gradient(1, grad);   // opens the file
        // Clearing the flag makes the next evaluation store again, now on a file already open, so
        // the failure comes from positioning or writing and not from opening.
        t.h.ctx.grad_recs_stored = 0;
        t.h.clear_messages();
        (what == 0 ? file.fail_position : file.fail_write) = true;
        double f = t.h.evaluate_gradient(1, grad);
        SCOPED_TRACE(what == 0 ? "position" : "write");
        // Equality is exact here: losing the records may cost a warning but not a single bit of
        // the objective or its gradient.
        EXPECT_EQ(f, f0);
        EXPECT_EQ(grad, want);
        EXPECT_EQ(t.h.messages(), std::vector<int>{145});
        EXPECT_EQ(t.h.ctx.severity, kStatusWarning);
        EXPECT_EQ(t.h.ctx.grad_out, 0);
        EXPECT_EQ(t.h.ctx.grad_recs_stored, 0);
    }
}

TEST(GradientRecords, WithoutRandomEffectsOneRecordPerObservation) {
    const double nan = std::nan("");
    std::vector<LkRow> data = {{1.0, 0, 0, ""}, {0.2, 0, 0, ""}, {nan, 0, 0, ""}, {2.1, 0, 0, ""}, {1.4, 0, 0, ""}};
    const std::vector<double> th = {1.1, 0.6, 0.0};
    Records t;
    t.init(data, th, 0);
    std::vector<double> grad;
    t.h.evaluate_gradient(1, grad);
    std::vector<Row> got = t.stored();
    // The third observation is missing and gets no record, yet the later ones keep their numbers
    // in the data: 4 and 5, not 3 and 4.
    const double obs[4] = {1, 2, 4, 5};
    ASSERT_EQ(got.size(), 4u);
    for (int k = 0; k < 4; k++) {
        // Observation numbers start at 1, hence the subtraction. For the first one r = 1.0 - 1.1 =
        // -0.1, so the derivative by the mean is 0.1 / 0.6, about 0.167.
        double y = data[size_t(obs[k] - 1)].y, r = y - th[0];
        EXPECT_EQ(got[size_t(k)].obs, obs[k]);
        EXPECT_NEAR(got[size_t(k)].g[0], -r / th[1], 1e-13);
        EXPECT_NEAR(got[size_t(k)].g[1], 0.5 / th[1] - 0.5 * r * r / (th[1] * th[1]), 1e-13);
    }

    // The rows: every observation, the excluded one with missing gradients.
    EXPECT_EQ(vt_gradient_output(&t.h.ctx), 0);
    ASSERT_EQ(rows_out.size(), 5u);
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(rows_out[size_t(k)].obs, k + 1);
        EXPECT_EQ(is_missing(rows_out[size_t(k)].g[0]), k == 2) << k;
    }
    // Row index 3 is observation 4, whose record is the third because observation 3 has none.
    // Matching by position instead of observation number would fail here.
    EXPECT_EQ(rows_out[3].g, got[2].g);
}

TEST(GradientRecords, RowsAreMatchedToTheDataByObservation) {
    const double nan = std::nan("");
    const std::vector<double> th = {1.1, 0.6, 0.9};
    struct Case {
        const char *name;
        std::vector<LkRow> data;
        // These are the expected rows in data order: the last used observation of each subject,
        // and that subject's value.
        std::vector<double> row_obs, row_subject;
        bool drop_records;
    } cases[] = {
        // A at 1-2, B at 3-4 with 4 excluded: rows at 2 and 3.
        {"contiguous, last excluded", {{1.0, 0, 1, ""}, {0.2, 0, 1, ""}, {2.0, 0, 2, ""}, {nan, 0, 2, ""}}, {2, 3}, {1, 2},
         false},
        // A at 1 and 4, B at 2 and 3: the records come as A (4), B (3); both are matched.
        {"not contiguous", {{1.0, 0, 1, ""}, {0.2, 0, 2, ""}, {2.0, 0, 2, ""}, {0.7, 0, 1, ""}}, {3, 4}, {2, 1}, false},
        // No records: every due row has missing gradients, with its own subject.
        {"no records", {{1.0, 0, 1, ""}, {0.2, 0, 2, ""}, {2.0, 0, 2, ""}}, {1, 3}, {1, 2}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Records t;
        t.init(c.data, th);
        std::vector<double> grad;
        t.h.evaluate_gradient(1, grad);
        std::vector<Row> stored = t.stored();
        // The count alone decides whether there are records; their bytes are still in the file.
        if (c.drop_records) t.desc.n_records = 0;
        EXPECT_EQ(vt_gradient_output(&t.h.ctx), 0);
        ASSERT_EQ(rows_out.size(), c.row_obs.size());
        for (size_t k = 0; k < rows_out.size(); k++) {
            const Row &r = rows_out[k];
            EXPECT_EQ(r.obs, c.row_obs[k]);
            EXPECT_EQ(r.subject, c.row_subject[k]);
            if (c.drop_records) {
                for (double v : r.g) EXPECT_TRUE(is_missing(v));
                continue;
            }
            std::vector<double> ys;
            for (const LkRow &d : c.data)
                if (d.s == c.row_subject[k] && !std::isnan(d.y)) ys.push_back(d.y);
            std::vector<double> ref = subject_gradient(ys, th);
            for (int i = 0; i < 3; i++) EXPECT_NEAR(r.g[size_t(i)], ref[size_t(i)], 1e-10) << k << " " << i;
        }
    }
}

TEST(GradientRecords, ASingularGGivesEachSubjectItsClosedFormGradient) {
    // G = 0 under adaptive quadrature: the singular-G forms of the subject gradients.
    const std::vector<double> th = {1.1, 0.6, 0.0};
    const std::vector<LkRow> data = three_subjects();
    Records t;
    t.init(data, th);
    std::vector<double> grad;
    // The tolerance on the subject gradients below is 1e-8, wider than the 1e-10 used where G is
    // not singular.
    ASSERT_LT(t.h.evaluate_gradient(3, grad), kVtFailValue);
    std::vector<Row> got = t.stored();
    ASSERT_EQ(got.size(), 3u);
    const double subjects[3] = {7, 3, 5};
    for (int k = 0; k < 3; k++) {
        std::vector<double> ys;
        for (const LkRow &r : data)
            if (r.s == subjects[k]) ys.push_back(r.y);
        std::vector<double> ref = subject_gradient(ys, th);
        for (int i = 0; i < 3; i++) EXPECT_NEAR(got[size_t(k)].g[size_t(i)], ref[size_t(i)], 1e-8) << k << " " << i;
    }
}

TEST(GradientRecords, ADifferencedGradientGivesRowsOfMissingGradients) {
    // A singular G without adaptive scaling: the gradient comes from differences of the
    // whole objective, so no subject has a gradient of its own and its row shows missing
    // values, not a part.
    Records t;
    t.init(three_subjects(), {1.1, 0.6, 0.0});
    t.h.ctx.adaptive_scale = 0;
    std::vector<double> grad;
    ASSERT_LT(t.h.evaluate_gradient(1, grad), kVtFailValue);
    // The flag is set although no record was written, so it says that storing is done with, not
    // that records exist; n_records tells that.
    EXPECT_EQ(t.h.ctx.grad_recs_stored, 1);
    EXPECT_EQ(t.desc.n_records, 0);
    EXPECT_EQ(vt_gradient_output(&t.h.ctx), 0);
    ASSERT_EQ(rows_out.size(), 3u);
    for (const Row &r : rows_out)
        for (double v : r.g) EXPECT_TRUE(is_missing(v));
}

TEST(GradientRecords, AnUnreadableRecordFileIsAnError) {
    Records t;
    t.init(three_subjects(), {1.1, 0.6, 0.9});
    std::vector<double> grad;
    // The records are written without trouble first, so that the failure below arises in the
    // output step alone.
    t.h.evaluate_gradient(1, grad);
    t.h.clear_messages();
    file.fail_read = true;
    EXPECT_EQ(vt_gradient_output(&t.h.ctx), 1);
    EXPECT_EQ(t.h.messages(), std::vector<int>{145});
    // The same message is a warning while the objective is evaluated, where the run can go on
    // without records, but an error here, where the rows depend on them.
    EXPECT_EQ(t.h.ctx.severity, kStatusError);
    // The failure must come before the first row is written, so no partial output is left.
    EXPECT_TRUE(rows_out.empty());
}

}  // namespace
