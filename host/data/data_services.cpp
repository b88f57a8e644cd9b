// The data services as entries of the host's numbered service table. Each function's
// type is checked against the boundary's service table, so a signature that drifts
// on either side fails to compile.
#include "host/data/data_services.h"

#include "module/host_services.h"

#include <type_traits>

// Compares the exact pointer type of impl with the type called service_fn, so a changed parameter
// or return type stops the build with both names in the message. Only the type is checked: g and s
// take no part in it, and a number changed here has to be changed by hand in
// host_data_service_list too. The closing static_assert(true) is there to take the semicolon
// written after each use.
#define HD_ENTRY(g, s, impl, service)                                                  \
    static_assert(std::is_same_v<decltype(&impl), service##_fn>, #impl " vs " #service); \
    static_assert(true)

// These lines produce no code or data; they guard the casts in the table below. A service added to
// the table without its line here would lose its type check, because the cast accepts a function
// of any signature.
HD_ENTRY(48, 3, hd_util_close, host_util_close);
HD_ENTRY(48, 7, hd_util_open, host_util_open);
HD_ENTRY(48, 8, hd_util_seek, host_util_seek);
HD_ENTRY(48, 9, hd_util_read, host_util_read);
HD_ENTRY(48, 11, hd_util_write, host_util_write);
HD_ENTRY(48, 39, hd_io_report_status, host_io_report_status);
HD_ENTRY(48, 42, hd_ds_var_info, host_ds_var_info);
HD_ENTRY(48, 77, hd_util_position, host_util_position);
HD_ENTRY(212, 4, hd_ds_next_by_group, host_ds_next_by_group);
HD_ENTRY(212, 5, hd_ds_rewind, host_ds_rewind);
HD_ENTRY(212, 6, hd_ds_match_by_group, host_ds_match_by_group);
HD_ENTRY(212, 11, hd_ds_release, host_ds_release);
HD_ENTRY(212, 16, hd_ds_close, host_ds_close);
HD_ENTRY(212, 18, hd_ds_point, host_ds_point);
HD_ENTRY(212, 23, hd_ds_bind_close, host_ds_bind_close);
HD_ENTRY(212, 26, hd_ds_read_next, host_ds_read_next);
HD_ENTRY(212, 27, hd_ds_fetch_values, host_ds_fetch_values);
HD_ENTRY(212, 28, hd_ds_write_obs, host_ds_write_obs);
HD_ENTRY(212, 45, hd_ds_open, host_ds_open);
HD_ENTRY(212, 47, hd_ds_check_by_vars, host_ds_check_by_vars);
HD_ENTRY(212, 50, hd_ds_attribute, host_ds_attribute);
HD_ENTRY(212, 53, hd_ds_create_named, host_ds_create_named);
HD_ENTRY(212, 59, hd_ds_var_count, host_ds_var_count);
HD_ENTRY(212, 60, hd_ds_find_var, host_ds_find_var);
HD_ENTRY(212, 61, hd_ds_bind_var, host_ds_bind_var);
HD_ENTRY(212, 62, hd_ds_bind_end, host_ds_bind_end);
HD_ENTRY(212, 63, hd_ds_bind_begin, host_ds_bind_begin);
HD_ENTRY(212, 66, hd_vardesc_init, host_vardesc_init);
HD_ENTRY(212, 68, hd_ds_out_copy_vars, host_ds_out_copy_vars);
HD_ENTRY(212, 69, hd_ds_out_var, host_ds_out_var);
HD_ENTRY(212, 70, hd_ds_out_end, host_ds_out_end);
HD_ENTRY(212, 71, hd_ds_out_begin, host_ds_out_begin);
HD_ENTRY(212, 72, hd_ds_prepare_read, host_ds_prepare_read);
HD_ENTRY(481, 4, hd_sort_dataset, host_sort_dataset);
HD_ENTRY(39, 3, hd_var_list_op, host_var_list_op);

// The cast to void * wipes out the signature so that functions of different types fit one array.
// Whoever calls through an entry has to cast back to the exact type, which is what the checks
// above pin down.
#define FN(f) reinterpret_cast<void *>(&f)
// Entries are grouped but not sorted by number, as 39 comes after 481, so a lookup has to compare
// both numbers and cannot use a binary search.
const HostDataServiceEntry host_data_service_list[] = {
    {48, 3, FN(hd_util_close)},           {48, 7, FN(hd_util_open)},
    {48, 8, FN(hd_util_seek)},            {48, 9, FN(hd_util_read)},
    {48, 11, FN(hd_util_write)},          {48, 39, FN(hd_io_report_status)},
    {48, 42, FN(hd_ds_var_info)},         {48, 77, FN(hd_util_position)},
    {212, 4, FN(hd_ds_next_by_group)},    {212, 5, FN(hd_ds_rewind)},
    {212, 6, FN(hd_ds_match_by_group)},   {212, 11, FN(hd_ds_release)},
    {212, 16, FN(hd_ds_close)},           {212, 18, FN(hd_ds_point)},
    {212, 23, FN(hd_ds_bind_close)},      {212, 26, FN(hd_ds_read_next)},
    {212, 27, FN(hd_ds_fetch_values)},    {212, 28, FN(hd_ds_write_obs)},
    {212, 45, FN(hd_ds_open)},            {212, 47, FN(hd_ds_check_by_vars)},
    {212, 50, FN(hd_ds_attribute)},       {212, 53, FN(hd_ds_create_named)},
    {212, 59, FN(hd_ds_var_count)},       {212, 60, FN(hd_ds_find_var)},
    {212, 61, FN(hd_ds_bind_var)},        {212, 62, FN(hd_ds_bind_end)},
    {212, 63, FN(hd_ds_bind_begin)},      {212, 66, FN(hd_vardesc_init)},
    {212, 68, FN(hd_ds_out_copy_vars)},   {212, 69, FN(hd_ds_out_var)},
    {212, 70, FN(hd_ds_out_end)},         {212, 71, FN(hd_ds_out_begin)},
    {212, 72, FN(hd_ds_prepare_read)},    {481, 4, FN(hd_sort_dataset)},
    {39, 3, FN(hd_var_list_op)},
};
#undef FN
// Taken from the array's size, so it follows the table when entries are added or removed; with the
// entries above it is 35.
const int host_data_service_count =
    static_cast<int>(sizeof host_data_service_list / sizeof host_data_service_list[0]);
