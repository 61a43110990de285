// Remote device management dispatcher.
#pragma once

// Starts the management tasks. Called by tasksUp.
void cdmInit();
// Stops the management tasks. Called before a reset.
void cdmDeinit();
