// model_host_gateway's internal header: the bodies of
// the members that module.cpp places (urls.cpp: the URL records and resolver;
// gateway.cpp: construction, headers, the upload; api_meta.cpp: the metadata
// reads).
#pragma once

#include "nvx/nvx.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::model_hosting {

// ModelHostUrlInfo
extern const Def url_info_init;

// ModelHostUrlResolver
extern const Def resolve_model_url;
extern const Def resolve;
extern const Def get_base_url;

// ModelHostGateway
extern const Def gateway_init;
extern const Def get_in_cluster_header_dict;
extern const Def upload_model_files;
extern const Def create_uploading_files_dict;
extern const Def get_model_api_header_meta;
extern const Def get_model_config;

// The settings' (proxies, verify) pair, read once per operation.
RequestsProxies proxy_settings();

}  // namespace nvx::model_hosting
