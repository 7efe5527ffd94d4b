// The cycle collector's visit of a pipeline's executor. One object-table slot holds one Python
// reference however many words share it, and the VM keeps clones of the host's globals of its
// own; a slot, a closure cell or a captured scope reached twice must still be reported once,
// or the collector would count references that do not exist.
#pragma once

#include <Python.h>

namespace velmor::pipeline {

struct PipelineExecutor;

// Never blocks: a map or scope being written is skipped. Returns the first non-zero visit.
int traverse_executor(const PipelineExecutor& executor, visitproc visit, void* arg);

}  // namespace velmor::pipeline
