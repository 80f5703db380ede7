/*
 * Checks two decisions on fixed inputs: whether an OpenGL renderer name means software rendering,
 * and which scene graph follows from the environment and that name. The second test hands
 * choose_scene_graph its variable lookup and its renderer probe as callables, so each case
 * supplies both answers and can see whether the probe ran.
 */
#include "scene_graph_choice.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarn::platform::qt {
namespace {

// Letter case does not matter, and a mention of LLVM is not enough: the AMD name contains "LLVM
// 15.0.6" yet counts as hardware.
TEST(SceneGraphChoice, SoftwareRenderersAreKnownByName) {
  struct Case {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"swrast", true},
      {"LLVMPIPE (LLVM 11.0.1, 128 bits)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

TEST(SceneGraphChoice, SoftwareOpenGlChoosesTheSoftwareSceneGraphUnlessThePlayerChose) {
  using Env = std::map<std::string, std::string>;
  // No renderer at all, which leads to the software scene graph just as llvmpipe does.
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    Env env;
    std::optional<std::string> renderer;
    SceneGraph expected;
    // Whether the renderer had to be asked for; a non-empty choice by the player settles the
    // result without the probe.
    bool probed;
  } cases[] = {
      {"llvmpipe", {}, "llvmpipe (LLVM 15.0.6, 256 bits)", SceneGraph::kSoftware, true},
      {"softpipe", {}, "softpipe", SceneGraph::kSoftware, true},
      {"no OpenGL at all", {}, none, SceneGraph::kSoftware, true},
      {"a hardware OpenGL", {}, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", SceneGraph::kUnchanged, true},
      {"the player's scene graph wins over llvmpipe", {{"QT_QUICK_BACKEND", "rhi"}}, "llvmpipe", SceneGraph::kUnchanged, false},
      {"the player's software choice is theirs", {{"QT_QUICK_BACKEND", "software"}}, "NVIDIA", SceneGraph::kUnchanged, false},
      {"the older name of the same setting", {{"QMLSCENE_DEVICE", "rhi"}}, "llvmpipe", SceneGraph::kUnchanged, false},
      {"the player's graphics interface", {{"QSG_RHI_BACKEND", "opengl"}}, "llvmpipe", SceneGraph::kUnchanged, false},
      {"an empty value is no choice", {{"QT_QUICK_BACKEND", ""}}, "llvmpipe", SceneGraph::kSoftware, true},
      {"unrelated variables change nothing", {{"QT_XCB_GL_INTEGRATION", "none"}}, none, SceneGraph::kSoftware, true},
  };
  for (const auto& c : cases) {
    bool probed = false;
    const auto chosen = choose_scene_graph(
        [&](std::string_view name) -> std::optional<std::string> {
          // An unset variable gives nullopt and an empty one gives "", so the empty
          // QT_QUICK_BACKEND case reaches the chooser as a set variable.
          auto it = c.env.find(std::string(name));
          return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [&] {
          probed = true;
          return c.renderer;
        });
    EXPECT_EQ(chosen, c.expected) << c.what;
    EXPECT_EQ(probed, c.probed) << c.what;
  }
}

}  // namespace
}  // namespace tarn::platform::qt
