// Private header of the profile-likelihood limits: the profile-point file and the steps
// of the driver that the other files of this folder share.
#pragma once

#include "nlp/profile/nlp_profile.h"

// The state of the running computation, through the problem's job.
inline PclState *pcl_state(const NlpProblem *p) {
    if (!p->job || !p->job->pcl_options) return nullptr;
    return static_cast<PclState *>(static_cast<PclOptions *>(p->job->pcl_options)->state);
}

// --- profile-point file: a scratch utility file of fixed-size records. Every failure of
// the host's file services (open, position, read, write, close) is reported and ends the
// step with the work-stream status; offsets are 64-bit, so no record count wraps.
void pcl_file_open(PclOptions *opt);
void pcl_file_close(PclOptions *opt);
// Record number rec: head and the n doubles of its point.
void pcl_write_record(const PclState *s, int64_t rec, const ProfilePoint &head, const double *x);
void pcl_read_record(const PclState *s, int64_t rec, ProfilePoint *head, double *x);

// The listed parameter at list position i (all n in order when the list has n entries).
int pcl_listed_param(const PclState *s, int i);

// Threshold value handed to the output callback: the sign of the user's objective, and
// unscaled when thresholds are scaled by u.
double pcl_reported_objective(const PclState *s, double scaled);

// Sets the problem's payload of event -11 for the limit found at x and calls the
// job's output callback when the options ask for it.
void pcl_notify_limit(NlpProblem *p, int k, double alpha, double objective, double *x);
