// Puts the core's services into their slots.
#include "host/core/host_core.h"
#include "host/core/core_internal.h"

// Replaces the placeholder functions in the service tables with the core's own implementations.
// host_core_init calls it as its last step, once the tables exist and hold their placeholders; run
// any earlier, its entries would be overwritten by them. A service not named here or registered
// elsewhere keeps its placeholder and ends the step when called.
void host_core_register_services() {
    HOST_REGISTER(host_clock_value, hc_clock_value);
    HOST_REGISTER(host_clock_seconds, hc_clock_seconds);
    HOST_REGISTER(host_interrupted, hc_interrupted);
    HOST_REGISTER(host_parse_integer, hc_parse_integer);
    HOST_REGISTER(host_upcase_locale, hc_upcase_locale);
    HOST_REGISTER(host_abort, hc_abort);
    HOST_REGISTER(host_error_state, hc_error_state);
    HOST_REGISTER(host_pool_create, hc_pool_create);
    HOST_REGISTER(host_pool_destroy, hc_pool_destroy);
    HOST_REGISTER(host_set_error_state, hc_set_error_state);
    HOST_REGISTER(host_option_text, hc_option_text);
    HOST_REGISTER(host_option_by_number, hc_option_by_number);
    HOST_REGISTER(host_set_state_word, hc_set_state_word);
    // One function fills three slots, so a change to it alters all three answers.
    HOST_REGISTER(host_startup_value_a, hc_startup_value);
    HOST_REGISTER(host_startup_value_b, hc_startup_value);
    HOST_REGISTER(host_startup_value_c, hc_startup_value);
    HOST_REGISTER(host_set_exit_callback, hc_set_exit_callback);
    HOST_REGISTER(host_attach_session, hc_attach_session);
    HOST_REGISTER(host_set_flag, hc_set_flag);
    HOST_REGISTER(host_macro_table, hc_macro_table);
    HOST_REGISTER(host_set_macro_var, hc_set_macro_var);
    HOST_REGISTER(host_internal_error, hc_internal_error);
    // The sweep registers through its own function, which keeps hs_sweep_pivot local to its
    // source.
    host_sweep_register_service();
}
