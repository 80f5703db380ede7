#include "scene_graph_choice.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarn::platform::qt {

namespace {

// Renderer names of Mesa's software drivers; the classic swrast driver calls itself "Software
// Rasterizer".
constexpr std::array<std::string_view, 4> kSoftwareRenderers = {"llvmpipe", "softpipe", "swrast", "software rasterizer"};

// Variables through which a player chooses the scene graph or its graphics interface.
constexpr std::array<std::string_view, 3> kPlayerChoices = {"QT_QUICK_BACKEND", "QMLSCENE_DEVICE", "QSG_RHI_BACKEND"};

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kSoftwareRenderers.begin(), kSoftwareRenderers.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

SceneGraph choose_scene_graph(const EnvLookup& env, const RendererProbe& probe) {
  for (std::string_view name : kPlayerChoices) {
    if (auto value = env(name); value && !value->empty()) return SceneGraph::kUnchanged;
  }
  const auto renderer = probe();
  if (!renderer || is_software_renderer(*renderer)) return SceneGraph::kSoftware;
  return SceneGraph::kUnchanged;
}

}  // namespace tarn::platform::qt
