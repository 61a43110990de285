// USB status screen on the second CDC function.
#pragma once

// Starts the status screen task. Called by tasksUp.
void brioUsbStatusInit();
