// Start-up of the hosting agent, in every role of the program: the fixed
// data is prepared first (patterns, templates, tables), then the actions
// are added to the agent's registry. Runs once, after agent::Init and
// before a role starts serving.
#pragma once

namespace hostagent {

void Init();

}  // namespace hostagent
