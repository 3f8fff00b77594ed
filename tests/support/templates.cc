/*
 * Copies the source templates into a temporary app folder and makes the template search treat an
 * executable path beside them as the running program, for the object's lifetime.
 */
#include "support/templates.h"

namespace vornelle::testing {
namespace fs = std::filesystem;

fs::path source_templates_dir() { return VORNELLE_SOURCE_TEMPLATES_DIR; }

InstalledTemplates::InstalledTemplates() {
  fs::create_directories(folder());
  fs::copy(source_templates_dir(), folder(), fs::copy_options::recursive);
  executable_ = std::make_unique<jvm_config_testing::ScopedExecutablePath>(executable());
  // Reset after the executable path is set, so the next engine built looks in the new folder.
  jvm_config_testing::reset_template_engine();
}

InstalledTemplates::~InstalledTemplates() {
  // Reset before the path is restored, so no engine tied to the temporary folder outlives it.
  jvm_config_testing::reset_template_engine();
  executable_.reset();
}

}  // namespace vornelle::testing
