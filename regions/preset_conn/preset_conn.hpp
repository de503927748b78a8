// preset_conn: the preset connections of one region, listed and edited through
// a provider per region kind. The module body (module.cpp) makes the six
// classes with ClassStatement; the bodies live in one source per class group
// and read the module's names at call time, as Python functions read globals.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::preset_conn {

extern nb::handle Module;

// OPResult(error=True, msg=..., exc_info=...) (exc_info: the exception being
// handled is taken in; a Handling must be active then).
nb::object failure(nb::handle msg, bool exc_info);

// PresetConnectionLocalReaderWriter (local_store.cpp).
nb::object store_init(const Args& a);
nb::object store_get_connections(const Args& a);
nb::object store_add_connection(const Args& a);
nb::object store_update_connection(const Args& a);
nb::object store_delete_connection(const Args& a);

// PresetConnectionProvider (providers.cpp): the shared constructor and the
// empty bodies of the five marked operations.
nb::object provider_init(const Args& a);
nb::object provider_nothing(const Args& a);

// K8sPresetConnectionProvider (k8s_provider.cpp).
extern ClassCell k8s_provider_cell;
nb::object k8s_init(const Args& a);
nb::object k8s_get_conn_list(const Args& a);
nb::object k8s_create(const Args& a);
nb::object k8s_update(const Args& a);
nb::object k8s_get_conn(const Args& a);
nb::object k8s_delete_conn(const Args& a);

// LocalSavedPresetConnectionProvider (providers.cpp).
nb::object local_get_conn_list(const Args& a);
nb::object local_create(const Args& a);
nb::object local_update(const Args& a);
nb::object local_get_conn(const Args& a);
nb::object local_delete_conn(const Args& a);

// PresetConnectionProviderFactory (providers.cpp).
nb::object get_preset_conn_provider(const Args& a);

// `kind is None or kind == PresetConnectionType.<member>`: whether a listing includes that kind.
bool lists_kind(nb::handle kind, const char* member);

}  // namespace nvx::preset_conn
