// app_host_gateway's internal header: the module handle and the bodies of the
// members of AppHostUrlInfo, AppHostUrlResolver (urls.cpp) and AppHostGateway
// (gateway.cpp), which module.cpp places. For an instance operation a[0] is
// self; a static operation starts at a[0] with its first parameter.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::app_hosting {

// The module, kept by its body: operations read its names (`time`, `CoreSpec`,
// `core_settings_glbl`, the classes) when they run, so a replaced name takes effect.
extern nb::handle Module;

// AppHostUrlInfo (urls.cpp)
nb::object info_init(const Args& a);         // __init__(self, internal_api_url, ui_url, version, in_cluster=False)
nb::object info_upload_url(const Args& a);   // property
nb::object info_ping_url(const Args& a);     // property
nb::object info_meta_url(const Args& a);     // property
nb::object info_api_url(const Args& a);      // property

// AppHostUrlResolver (urls.cpp)
nb::object resolve_ui_url(const Args& a);    // static (original_host_url, prefix, app_name, version_info=None)
nb::object resolve(const Args& a);           // (self, original_host_url, prefix, app_name, version_info, app_id)
nb::object get_base_url(const Args& a);      // (self, original_host_url, version_info, app_id)

// AppHostGateway (gateway.cpp)
nb::object gateway_init(const Args& a);          // __init__(self)
nb::object get_header_dict(const Args& a);       // static (token)
nb::object upload_app_files(const Args& a);      // (self, host_url, token, prefix, app_id, app_name, version, app_dir)
nb::object create_uploading_files_dict(const Args& a);  // (self, app_dir)
nb::object get_app_config(const Args& a);        // (self, api_url)

}  // namespace nvx::app_hosting
