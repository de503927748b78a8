// app_host_gateway's internal header: the bodies of the
// members of AppHostUrlInfo, AppHostUrlResolver (urls.cpp) and AppHostGateway
// (gateway.cpp), which module.cpp places.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::app_hosting {

// AppHostUrlInfo (urls.cpp)
extern const Def info_init;        // __init__
extern const Def info_upload_url;  // property
extern const Def info_ping_url;    // property
extern const Def info_meta_url;    // property
extern const Def info_api_url;     // property

// AppHostUrlResolver (urls.cpp)
extern const Def resolve_ui_url;  // static
extern const Def resolve;
extern const Def get_base_url;

// AppHostGateway (gateway.cpp)
extern const Def gateway_init;  // __init__
extern const Def upload_app_files;
extern const Def create_uploading_files_dict;
extern const Def get_app_config;

}  // namespace nvx::app_hosting
