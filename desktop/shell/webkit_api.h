// WebKitGTK, loaded when the first web view is made rather than linked into the program: a
// program that only sits in the tray never maps the engine (tens of megabytes of relocated code
// and data, speech-synthesis voices included). The headers give the types; this table gives the
// functions the shell calls.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <string>

namespace shell {

#define VELMORA_WEBKIT_FUNCTIONS(X)                                           \
    X(webkit_web_context_get_type)                                            \
    X(webkit_memory_pressure_settings_new)                                    \
    X(webkit_memory_pressure_settings_set_poll_interval)                      \
    X(webkit_memory_pressure_settings_free)                                   \
    X(webkit_website_data_manager_set_memory_pressure_settings)               \
    X(webkit_web_context_register_uri_scheme)                                 \
    X(webkit_web_context_get_security_manager)                                \
    X(webkit_web_context_set_automation_allowed)                              \
    X(webkit_security_manager_register_uri_scheme_as_secure)                  \
    X(webkit_application_info_new)                                            \
    X(webkit_application_info_set_name)                                       \
    X(webkit_application_info_unref)                                          \
    X(webkit_automation_session_set_application_info)                         \
    X(webkit_user_content_manager_new)                                        \
    X(webkit_user_content_manager_add_script)                                 \
    X(webkit_user_content_manager_register_script_message_handler_with_reply) \
    X(webkit_user_script_new)                                                 \
    X(webkit_user_script_unref)                                               \
    X(webkit_settings_new)                                                    \
    X(webkit_settings_set_hardware_acceleration_policy)                       \
    X(webkit_web_view_get_type)                                               \
    X(webkit_web_view_get_uri)                                                \
    X(webkit_web_view_load_uri)                                               \
    X(webkit_web_view_evaluate_javascript)                                    \
    X(webkit_policy_decision_ignore)                                          \
    X(webkit_navigation_policy_decision_get_navigation_action)                \
    X(webkit_navigation_action_get_request)                                   \
    X(webkit_response_policy_decision_is_main_frame_main_resource)            \
    X(webkit_response_policy_decision_get_response)                           \
    X(webkit_uri_request_get_uri)                                             \
    X(webkit_uri_response_get_uri)                                            \
    X(webkit_uri_scheme_request_get_path)                                     \
    X(webkit_uri_scheme_request_finish_with_response)                         \
    X(webkit_uri_scheme_response_new)                                         \
    X(webkit_uri_scheme_response_set_status)                                  \
    X(webkit_uri_scheme_response_set_content_type)                            \
    X(webkit_uri_scheme_response_set_http_headers)                            \
    X(webkit_script_message_reply_return_value)                               \
    X(webkit_script_message_reply_return_error_message)                       \
    X(jsc_value_to_json)                                                      \
    X(jsc_value_new_from_json)                                                \
    X(jsc_value_get_context)                                                  \
    X(soup_message_headers_new)                                               \
    X(soup_message_headers_append)

// The functions, each with the type its header declares.
struct WebKitApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): `name` is a declared name, not an expression.
#define VELMORA_WEBKIT_POINTER(name) decltype(&::name) name = nullptr;
    VELMORA_WEBKIT_FUNCTIONS(VELMORA_WEBKIT_POINTER)
#undef VELMORA_WEBKIT_POINTER
};

// Loads the engine the first time (main thread); later calls give the same table, or the same
// failure: the library or one of its functions could not be found ("cannot load WebKitGTK: …").
std::expected<const WebKitApi*, std::string> webkit_api();

}  // namespace shell
