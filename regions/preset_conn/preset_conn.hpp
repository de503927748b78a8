// preset_conn: the preset connections of one region, listed and edited through
// a provider per region kind. The module body (module.cpp) makes the six
// classes with ClassStatement; the bodies live in one source per class group
// and read the module's names at call time, as Python functions read globals.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::preset_conn {

// OPResult(error=True, msg=..., exc_info=...) (exc_info: the exception being
// handled is taken in; a Handling must be active then).
nb::object failure(nb::handle msg, bool exc_info);

// The five operations of the two providers, which module.cpp declares once
// for the three classes.
// K8sPresetConnectionProvider (k8s_provider.cpp).
extern ClassCell k8s_provider_cell;
nb::object k8s_get_conn_list(nb::handle self, nb::handle kind);
nb::object k8s_create(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                      nb::handle can_write);
nb::object k8s_update(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                      nb::handle tree_path, nb::handle can_write);
nb::object k8s_get_conn(nb::handle self, nb::handle conn_uuid);
nb::object k8s_delete_conn(nb::handle self, nb::handle conn_uuid);

// LocalSavedPresetConnectionProvider (providers.cpp).
nb::object local_get_conn_list(nb::handle self, nb::handle kind);
nb::object local_create(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                        nb::handle can_write);
nb::object local_update(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                        nb::handle tree_path, nb::handle can_write);
nb::object local_get_conn(nb::handle self, nb::handle conn_uuid);
nb::object local_delete_conn(nb::handle self, nb::handle conn_uuid);

// `kind is None or kind == PresetConnectionType.<member>`: whether a listing includes that kind.
bool lists_kind(nb::handle kind, const char* member);

}  // namespace nvx::preset_conn
