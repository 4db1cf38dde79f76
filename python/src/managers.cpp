// Managers and device identities: zelm.load, zelm.Manager, zelm.lock_id and
// zelm.find_owner.
#include "bindings.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "json_values.hpp"
#include "plugin_directory.hpp"

#include <zelm/device_manager.hpp>
#include <zelm/holder.hpp>
#include <zelm/lock.hpp>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zelm::python {

namespace py = pybind11;

namespace {

// Every call into the plug-in runs without the GIL: a plug-in may take its time.
using Manager = std::shared_ptr<DeviceManager>;

// The descriptions in the list, taken as the library's scan takes them:
// array elements in order, object member values in key order, none for
// null, otherwise the one value (which is how JSON values iterate).
py::list list_devices(DeviceManager& manager) {
    // The plug-in runs without the GIL. The text it returns is parsed afterwards with the GIL
    // held, under parse_json's depth limit.
    auto const devices = parse_json(without_gil([&] { return manager.list_devices(); }));
    py::list list;
    for (auto const& description : devices) {
        list.append(to_python(description));
    }
    return list;
}

std::string manager_repr(DeviceManager& manager) {
    // All three getters run in one GIL release, and the path is turned into its native string
    // inside it as well.
    auto const [name, version, path] = without_gil([&] {
        return std::tuple(manager.get_name(), manager.get_version(), manager.get_path().native());
    });
    // Each part goes through Python's repr, so it is quoted and escaped, e.g. a name Sim appears
    // as 'Sim'.
    return "<zelm.Manager " + py::repr(py::str(name)).cast<std::string>() + " version " +
           py::repr(py::str(version)).cast<std::string>() + " path " + py::repr(py::str(path)).cast<std::string>() +
           ">";
}

void bind_manager(py::module_& module) {
    // The holder type is shared_ptr, so a Python Manager shares the same DeviceManager object with
    // every other shared_ptr that holds it and keeps it alive while referenced.
    py::class_<DeviceManager, Manager>(module, "Manager",
                                       "A device family's manager: the one that a plug-in file makes, shared by "
                                       "everything in this process that uses that plug-in.")
        .def_property_readonly(
            "name", [](DeviceManager& manager) { return without_gil([&] { return manager.get_name(); }); },
            "The family's display name.")
        .def_property_readonly(
            "version", [](DeviceManager& manager) { return without_gil([&] { return manager.get_version(); }); },
            "The plug-in's version text.")
        .def_property_readonly(
            "path", [](DeviceManager& manager) { return without_gil([&] { return manager.get_path(); }); },
            "The manager path (pathlib.Path): part of every device's lock identity.")
        .def("list_devices", &list_devices,
             "The descriptions of the devices the manager sees now, as Python values (usually dicts).")
        .def("__repr__", &manager_repr);
}

}  // namespace

void bind_managers(py::module_& module) {
    bind_manager(module);
    module.def(
        "load",
        [](std::filesystem::path const& plugin) {
            // resolve_plugin runs with the GIL held; only get_device_manager runs without it.
            auto const path = resolve_plugin(plugin);
            return without_gil([&] { return get_device_manager(path); });
        },
        py::arg("plugin"),
        "The live manager of the plug-in file `plugin` (str or path; a bare file name is looked up in "
        "zelm.default_plugin_directory()), loading the plug-in when no manager of it lives. Raises "
        "zelm.PluginLoadError when the file is missing or does not load.");
    module.def(
        "lock_id",
        [](std::filesystem::path const& manager_path, Description const& description) {
            // This runs entirely with the GIL held. description_value parses text or converts a
            // dict, and make_lock_id receives the resulting JSON value.
            return zelm::detail::make_lock_id(manager_path, description_value(description));
        },
        py::arg("manager_path"), py::arg("description"),
        "The lock identity (\"device_<hex>\") of the device that `description` (a dict or JSON text) names under "
        "`manager_path` (a manager's path): the stem of its lock files. Raises zelm.JSONError for text that is not "
        "JSON.");
    module.def(
        "find_owner",
        [](std::filesystem::path const& manager_path, Description const& description) {
            // Unlike lock_id, the description is passed as text: a str unparsed, anything else
            // converted and dumped.
            auto const text = description_text(description);
            // The holder search runs without the GIL, and owner_object builds the Python result
            // once the GIL is back.
            return owner_object(without_gil([&] { return find_device_holder(manager_path, text); }));
        },
        py::arg("manager_path"), py::arg("description"),
        "The zelm.Owner holding the device that `description` (a dict or JSON text) names under `manager_path`, "
        "or None when it is free or its holder cannot be identified: in a cluster the holder that the device's "
        "key names, if any, otherwise the process holding its lock on this machine (also when the cluster "
        "cannot answer). Takes no lock. Raises zelm.JSONError for text that is not JSON.");
}

}  // namespace zelm::python
