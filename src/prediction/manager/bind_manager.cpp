// PipelinePredictionManager: construction and the binding of every method in namespace order.
#include "core/registry.hpp"
#include "prediction/manager/manager.hpp"

namespace cim::manager {
namespace {

using py::detail::value_and_holder;

// Builds a manager over pipeline. Labels are loaded through the object's own load_labels_from_csv,
// so a subclass's version is the one that runs. A load that fails is printed and leaves the three
// label attributes None, and the None label_map then ends construction with a raised Warning.
void init(value_and_holder &v_h, py::object pipeline, py::object label_csv, py::object target_title,
          py::object label) {
    // A new-style pybind11 constructor has to fill the value slot itself. The holder that later
    // frees the state is built around this pointer, and show_records casts self back to it.
    v_h.value_ptr() = new ManagerState();
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    py::setattr(self, "pipeline", pipeline);
    py::setattr(self, "config", py::none());
    py::object err;
    const bool ok = guarded(
        [&] {
            print_line("📖 Loading labels for Prediction Manager from text file...");
            py::tuple parts = unpack(self.attr("load_labels_from_csv")(label_csv, target_title, label), 3);
            py::setattr(self, "titles", parts[0]);
            py::setattr(self, "y_raw", parts[1]);
            py::setattr(self, "label_map", parts[2]);
        },
        err);
    if (!ok) {
        print_line("[=] Error loading labels: " + pystr(err));
        py::setattr(self, "titles", py::none());
        py::setattr(self, "y_raw", py::none());
        py::setattr(self, "label_map", py::none());
    }
    py::object label_map = self.attr("label_map");
    if (label_map.is_none()) raise_warning("[!] Label map is None, consider adding label map!");
    // One counter per label: a map of 5 labels gives two arrays of 5 zeros. They are floats
    // because ageing multiplies them by a fractional decay.
    const py::ssize_t n = py::len(label_map);
    py::setattr(self, "error_counts", numpy().attr("zeros")(n, "dtype"_a = "float64"));
    py::setattr(self, "pred_counts", numpy().attr("zeros")(n, "dtype"_a = "float64"));
    // A copy taken at construction. The ageing in calibration_penalized_check reads
    // pipeline.error_decay afresh, so a later change there does not reach this attribute.
    py::setattr(self, "decay", attr_of(pipeline, "error_decay"));
    print_line("✅ Loaded " + std::to_string(py::len(self.attr("titles"))) + " labeled examples");
}

}  // namespace

void def_construction(ManagerClass &cls) {
    cls.def("__init__", &init, py::detail::is_new_style_constructor(), py::arg("pipeline"),
            py::arg("label_csv") = "labels.csv", py::arg("target_title") = "title", py::arg("label") = "label",
            cim::doc("__init__(self, pipeline, label_csv='labels.csv', target_title='title', label='label')"),
            py::call_guard<cim::NativeRoad>());
}

namespace {

void bind_manager(py::module_ &m) {
    // dynamic_attr gives instances a dictionary; without it the attributes set in init would have
    // nowhere to live.
    ManagerClass cls(m, "PipelinePredictionManager", py::dynamic_attr());
    def_construction(cls);
    def_sequences(cls);
    def_labels(cls);
    def_knn(cls);
    def_entropy(cls);
    def_mc_dropout(cls);
    def_regression(cls);
    def_fusion(cls);
    def_split(cls);
    def_gates(cls);
    def_target(cls);
    def_counters(cls);
    def_display(cls);
}

}  // namespace

CIM_REGISTER(2300, bind_manager);

}  // namespace cim::manager
