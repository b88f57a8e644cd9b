// Normalisation of the confidence-limit options and the level list of a profile: the
// fixed grid merged with the requested significance levels, then thinned where two
// levels would sample the profile almost at the same place.
#include <cmath>
#include <cstring>

#include "nlp/profile/nlp_profile.h"

namespace {

// pcl_level_list relies on this descending order and on positions 1, 5, 7 and 11 holding 0.5, 0.1,
// 0.05 and 0.01, which it flags by index.
constexpr double kGrid[kPclGridLevels] = {0.75, 0.5,   0.35, 0.2,    0.15,  0.1,
                                          0.075, 0.05, 0.035, 0.0225, 0.015, 0.01};
constexpr double kDefaultAlpha[4] = {0.5, 0.1, 0.05, 0.01};

// A level the thinning may drop: too close to a neighbour to add information.
bool crowded(double prev, double cur, double next) {
    // Among large levels a gap under 0.05 counts as crowded: with 0.33 requested, the grid's 0.35
    // lies only 0.02 above it and is dropped.
    if (cur > 0.2) return cur - next < 0.05 || prev - cur < 0.05 || prev - next < 0.1;
    return cur - next < 0.001 || prev - cur < 0.001;
}

}  // namespace

bool pcl_is_missing(double v) { return !std::isfinite(v); }

// Rewrites the options in place, so an option left at zero or missing ends with the value the
// later steps read. The default set overrides the caller's own settings, while the other branch
// mostly fills gaps.
void pcl_normalise_options(PclOptions *opt, const NlpJob *job, int n) {
    const bool has_callback = job != nullptr && job->output_fn != nullptr;
    const bool noprint = job != nullptr && job->noprint != 0;
    if (opt->defaults != 0) {
        opt->kind = 2;
        opt->n_alpha = 4;
        opt->print = noprint ? 0 : 1;
        opt->notify = 1;
        opt->vectors = 1;
        opt->n_param = n;
        opt->inner_max_iter = NAN;
        opt->range_factor = NAN;
        if (opt->alpha != nullptr) std::memcpy(opt->alpha, kDefaultAlpha, sizeof kDefaultAlpha);
    } else {
        opt->kind = opt->n_alpha != 0 ? 3 : 1;
        if (opt->print == 0) opt->print = noprint ? 0 : 1;
        if (has_callback) opt->vectors = 1;
        if (opt->n_param == 0) opt->n_param = n;
    }
    if (opt->sigma_mode == 0) opt->sigma_mode = 1;
    // Comes after both branches because the default set switches both flags on even when there is
    // no callback to receive anything.
    if (!has_callback) {
        opt->notify = 0;
        opt->vectors = 0;
    }
}

// The last pass has gap 1, a plain insertion sort, so the result is fully ordered. With n of 0 or
// 1 the gap starts at 0 and the array is not touched, which lets a null pointer through.
void pcl_sort_descending(double *a, int n) {
    for (int gap = n / 2; gap > 0; gap /= 2)
        for (int i = gap; i < n; ++i)
            for (int j = i - gap; j >= 0 && a[j + gap] > a[j]; j -= gap) {
                const double t = a[j];
                a[j] = a[j + gap];
                a[j + gap] = t;
            }
}

void pcl_sort_ascending(int *a, int n) {
    for (int gap = n / 2; gap > 0; gap /= 2)
        for (int i = gap; i < n; ++i)
            for (int j = i - gap; j >= 0 && a[j + gap] < a[j]; j -= gap) {
                const int t = a[j];
                a[j] = a[j + gap];
                a[j + gap] = t;
            }
}

void pcl_level_list(PclOptions *opt, PclLevels *out) {
    double *lv = out->levels;
    int *fl = out->flags;
    int count = kPclGridLevels;
    for (int i = 0; i < count; ++i) {
        lv[i] = kGrid[i];
        fl[i] = 0;
    }
    if (opt->defaults != 0) {
        fl[1] = fl[5] = fl[7] = fl[11] = 1;
    } else {
        const int na = opt->alpha != nullptr ? opt->n_alpha : 0;
        pcl_sort_descending(opt->alpha, na);
        int pos = 0;
        for (int a = 0; a < na; ++a) {
            const double alpha = opt->alpha[a];
            while (pos < count && lv[pos] > alpha) ++pos;
            if (pos < count && lv[pos] == alpha) {
                fl[pos++] = 1;
                continue;
            }
            // Shifting from the end keeps each entry from being overwritten before it is copied. A
            // request of 0.25 lands at position 3, pushing 0.2 and everything after it up by one.
            for (int i = count; i > pos; --i) {
                lv[i] = lv[i - 1];
                fl[i] = fl[i - 1];
            }
            lv[pos] = alpha;
            fl[pos] = 1;
            ++count;
        }
        // The first and last levels and the flagged ones are never removed. Each removal changes
        // the neighbours, so the scan restarts; it still ends because the list gets shorter every
        // time.
        for (int k = 1; k < count - 1;) {
            if (fl[k] == 0 && crowded(lv[k - 1], lv[k], lv[k + 1])) {
                for (int i = k; i < count - 1; ++i) {
                    lv[i] = lv[i + 1];
                    fl[i] = fl[i + 1];
                }
                --count;
                k = 1;
            } else {
                ++k;
            }
        }
        if (opt->param_index != nullptr) pcl_sort_ascending(opt->param_index, opt->n_param);
    }
    out->n_levels = count;
    out->n_flagged = 0;
    out->n_alpha_slots = 0;
    for (int i = 0; i < count; ++i)
        if (fl[i] != 0) {
            ++out->n_flagged;
            out->n_alpha_slots = i + 1;
        }
}
