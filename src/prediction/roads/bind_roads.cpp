// The manager's regular and single-pass prediction roads, attached to its class.
#include "core/registry.hpp"
#include "pipeline/pipeline_class.hpp"
#include "prediction/roads/roads.hpp"

namespace cim::roads {
namespace {

// Attaches the two prediction functions as methods of the PipelinePredictionManager class found on
// the module, with their Python keyword names, defaults and a signature line as docstring. The
// class has to be on the module before this runs, because the attribute lookup raises when it is
// missing. The defaults live here, not in the C++ signatures, so a default changed in one place
// must also change in the docstring beside it.
void bind_roads(py::module_ &m) {
    py::object cls = m.attr("PipelinePredictionManager");
    pipeline::def_method(cls, "regular_prediction_method", &regular_prediction_method, py::arg("titles") = py::none(),
                         py::arg("label_map") = py::none(), py::arg("rules") = py::none(), py::arg("X") = py::none(),
                         py::arg("y") = py::none(), py::arg("show_proba") = false, py::arg("top_k") = 3,
                         py::arg("batch_size") = 2, py::arg("use_transformer") = true,
                         cim::doc("regular_prediction_method(self, titles=None, label_map=None, rules=None, X=None, "
                                  "y=None, show_proba=False, top_k=3, batch_size=2, use_transformer=True)"));
    // Unlike the regular road, this one takes the pipeline as a required argument and turns
    // show_proba on by default.
    pipeline::def_method(cls, "simple_pass_prediction", &simple_pass_prediction, py::arg("pipeline"),
                         py::arg("titles") = py::none(), py::arg("label_map") = py::none(),
                         py::arg("rules") = py::none(), py::arg("X") = py::none(), py::arg("X_raw") = py::none(),
                         py::arg("y") = py::none(), py::arg("show_proba") = true, py::arg("top_k") = 3,
                         py::arg("batch_size") = 2,
                         cim::doc("simple_pass_prediction(self, pipeline, titles=None, label_map=None, rules=None, "
                                  "X=None, X_raw=None, y=None, show_proba=True, top_k=3, batch_size=2)"));
}

}  // namespace

CIM_REGISTER(2501, bind_roads);

}  // namespace cim::roads
