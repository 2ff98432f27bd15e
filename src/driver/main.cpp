// The interactive program: one executable, two names. Installed as
// create.exe it makes a patch; under any other name it applies one.
#include "driver/file_chooser.h"
#include "driver/flows.h"
#include "frontend/process_setup.h"

int main(int argc, char** argv) {
  quorvanta::process_setup();
  quorvanta::run_program(argc > 0 ? argv[0] : "", quorvanta::platform_chooser());
}
