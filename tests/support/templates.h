// The program's setenv templates, installed beside a stand-in executable so
// that the template search finds them, with a fresh template engine.
#pragma once

#include <filesystem>
#include <memory>

#include "services/jvm_config_service.h"
#include "support/temp_dir.h"

namespace vornelle::testing {

// The templates folder at the top of the source tree.
std::filesystem::path source_templates_dir();

// While it lives: {tmp}/app/templates holds a copy of the source templates and
// the template search sees {tmp}/app/vornelle-backend as the running program.
// The template engine is forgotten on entry and on exit.
class InstalledTemplates {
 public:
  InstalledTemplates();
  ~InstalledTemplates();
  InstalledTemplates(const InstalledTemplates&) = delete;
  InstalledTemplates& operator=(const InstalledTemplates&) = delete;

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path executable() const { return tmp_.path() / "app" / "vornelle-backend"; }
  std::filesystem::path folder() const { return tmp_.path() / "app" / "templates"; }

 private:
  TempDir tmp_;
  std::unique_ptr<jvm_config_testing::ScopedExecutablePath> executable_;
};

}  // namespace vornelle::testing
