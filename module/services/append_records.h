// The flag of host_ds_out_begin that asks for an output whose rows are appended to its file
// as they are written (the module's MCMC samples; the host's data-set room serves it): a
// boundary record both sides are built from.
#pragma once

// With kDsOutAppend the rows go to the data set's file as they are written and are not held,
// so that a long run of rows costs no memory; such a data set cannot be read or sorted in the
// step. It is still completed under its final name only when the step ends or it is closed.
inline constexpr int kDsOutAppend = 0x100;
