// model_host_gateway's internal header: the module handle and the bodies of
// the members that module.cpp places (urls.cpp: the URL records and resolver;
// gateway.cpp: construction, headers, the upload; api_meta.cpp: the metadata
// reads).
#pragma once

#include "nvx/nvx.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::model_hosting {

// The module, kept by its body: operations read its names when they run.
extern nb::handle Module;

// ModelHostUrlInfo
nb::object url_info_init(const Args& a);

// ModelHostUrlResolver
nb::object resolve_model_url(const Args& a);
nb::object resolve(const Args& a);
nb::object get_base_url(const Args& a);

// ModelHostGateway
nb::object gateway_init(const Args& a);
nb::object get_header_dict(const Args& a);
nb::object get_in_cluster_header_dict(const Args& a);
nb::object upload_model_files(const Args& a);
nb::object create_uploading_files_dict(const Args& a);
nb::object get_model_api_header_meta(const Args& a);
nb::object get_model_config(const Args& a);

// The settings' (proxies, verify) pair, read once per operation.
RequestsProxies proxy_settings();

nb::object logger(nb::handle self);

}  // namespace nvx::model_hosting
