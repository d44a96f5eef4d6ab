/*
 * Checks the wording of the note on failed plugin installs: one shared cause is given once without
 * names, differing causes come with each plugin's name.
 */
#include "tools/default_plugins.hpp"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(DefaultPluginsNote, OneCauseForAllOrEachNameWithItsOwn) {
  EXPECT_EQ(default_plugins_note({{"vcf-viewer", "connection refused"}, {"bam-viewer", "connection refused"}}),
            "the default viewer plugins could not be installed: connection refused; built-in views are used");
  // The registry's own full stop stays, hence "registry.;" before the next name.
  EXPECT_EQ(default_plugins_note({{"vcf-viewer", "Plugin 'vcf-viewer' not found in the registry."},
                                  {"bam-viewer", "HTTP 500"}}),
            "the default viewer plugins could not be installed: vcf-viewer: Plugin 'vcf-viewer' not found in the "
            "registry.; bam-viewer: HTTP 500; built-in views are used");
}

}  // namespace
}  // namespace brindlex
