// patchbay graph: a patch as a Graphviz DOT graph, its modules as records
// of their inputs and outputs and its cables as edges.
#ifndef PATCHBAY_GRAPH_H
#define PATCHBAY_GRAPH_H

#include <ostream>
#include <string>

#include "engine/patch.h"

namespace patchbay {

// The DOT text of a loaded patch: one node per module (its name, its kind,
// its inputs on the left and outputs on the right), one edge per cable,
// and the sound and MIDI files the outputs go to.
void writeGraph(engine::Patch& patch, std::ostream& out);

// Loads the patch (its plug-ins on the search path) and prints its graph;
// errors go to `errors`. Returns the exit status: 1 when the patch cannot
// be loaded.
int printGraph(const std::string& patchPath, std::ostream& out,
               std::ostream& errors);

}  // namespace patchbay

#endif  // PATCHBAY_GRAPH_H
