// IntegratedPipeline: a plain class whose state lives in the instance dictionary. Its
// constructor and methods are attached by the binders of each pipeline subsystem.
#include <pybind11/pybind11.h>

#include "core/registry.hpp"
#include "pipeline/pipeline_class.hpp"

namespace cim::pipeline {
namespace {

struct PipelineObject {};

void bind_pipeline_class(py::module_ &m) {
    py::class_<PipelineObject>(m, "IntegratedPipeline", py::dynamic_attr());
}

CIM_REGISTER(1800, bind_pipeline_class);

}  // namespace

py::object pipeline_class(py::module_ &m) { return m.attr("IntegratedPipeline"); }

}  // namespace cim::pipeline
