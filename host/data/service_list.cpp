// The data services as entries of the host's numbered service table. Each entry takes
// its group and slot from the boundary's service table and its function's type is checked
// against the service's, so a signature that drifts on either side fails to compile.
#include "host/data/host_data.h"

#include <type_traits>

#include "host/core/host_core.h"   // the group and slot of each service (constants only)

namespace {

template <class Expected, class Actual>
void *service_fn(Actual fn) {
    static_assert(std::is_same_v<Expected, Actual>, "a data service does not have its service's type");
    return reinterpret_cast<void *>(fn);
}

}  // namespace

#define HD_SERVICE(service, impl) {service##_g, service##_s, service_fn<service##_fn>(&impl)}
const HostDataServiceEntry host_data_service_list[] = {
    HD_SERVICE(host_util_close, hd_util_close),
    HD_SERVICE(host_util_open, hd_util_open),
    HD_SERVICE(host_util_seek, hd_util_seek),
    HD_SERVICE(host_util_read, hd_util_read),
    HD_SERVICE(host_util_write, hd_util_write),
    HD_SERVICE(host_io_report_status, hd_io_report_status),
    HD_SERVICE(host_ds_var_info, hd_ds_var_info),
    HD_SERVICE(host_util_position, hd_util_position),
    HD_SERVICE(host_ds_next_by_group, hd_ds_next_by_group),
    HD_SERVICE(host_ds_rewind, hd_ds_rewind),
    HD_SERVICE(host_ds_match_by_group, hd_ds_match_by_group),
    HD_SERVICE(host_ds_release, hd_ds_release),
    HD_SERVICE(host_ds_close, hd_ds_close),
    HD_SERVICE(host_ds_point, hd_ds_point),
    HD_SERVICE(host_ds_bind_close, hd_ds_bind_close),
    HD_SERVICE(host_ds_read_next, hd_ds_read_next),
    HD_SERVICE(host_ds_fetch_values, hd_ds_fetch_values),
    HD_SERVICE(host_ds_write_obs, hd_ds_write_obs),
    HD_SERVICE(host_ds_open, hd_ds_open),
    HD_SERVICE(host_ds_check_by_vars, hd_ds_check_by_vars),
    HD_SERVICE(host_ds_attribute, hd_ds_attribute),
    HD_SERVICE(host_ds_create_named, hd_ds_create_named),
    HD_SERVICE(host_ds_var_count, hd_ds_var_count),
    HD_SERVICE(host_ds_find_var, hd_ds_find_var),
    HD_SERVICE(host_ds_bind_var, hd_ds_bind_var),
    HD_SERVICE(host_ds_bind_end, hd_ds_bind_end),
    HD_SERVICE(host_ds_bind_begin, hd_ds_bind_begin),
    HD_SERVICE(host_vardesc_init, hd_vardesc_init),
    HD_SERVICE(host_ds_out_copy_vars, hd_ds_out_copy_vars),
    HD_SERVICE(host_ds_out_var, hd_ds_out_var),
    HD_SERVICE(host_ds_out_end, hd_ds_out_end),
    HD_SERVICE(host_ds_out_begin, hd_ds_out_begin),
    HD_SERVICE(host_ds_prepare_read, hd_ds_prepare_read),
    HD_SERVICE(host_ds_column_view, hd_ds_column_view),
    HD_SERVICE(host_ds_by_text, hd_ds_by_text),
    HD_SERVICE(host_sort_dataset, hd_sort_dataset),
    HD_SERVICE(host_var_list_op, hd_var_list_op),
};
#undef HD_SERVICE
const int host_data_service_count =
    static_cast<int>(sizeof host_data_service_list / sizeof host_data_service_list[0]);
