// Which scene graph the web views are drawn through.
//
// Qt draws a web view's frames through its scene graph, by default on OpenGL. Where that OpenGL is
// a software one (Mesa's llvmpipe, softpipe or swrast: a machine or session without graphics
// acceleration), every frame the web engine has already drawn in software is handed to an OpenGL
// that also runs on the processor, and a moving minimap costs more than twice the processor time
// of Qt's software scene graph for about half the frames. Without any OpenGL the OpenGL scene
// graph cannot draw at all. In both cases the software scene graph is chosen; with a hardware OpenGL nothing
// changes. A player who has set the scene graph or its graphics interface in the environment
// (QT_QUICK_BACKEND, QMLSCENE_DEVICE, QSG_RHI_BACKEND) keeps that choice, and no OpenGL is probed.
//
// This part only decides; the Qt application probes the renderer and applies the choice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::platform::qt {

// kUnchanged: Qt's own choice (or the player's) stands; kSoftware: Qt's software scene graph.
enum class SceneGraph { kUnchanged, kSoftware };

// Whether an OpenGL renderer text (GL_RENDERER) names a renderer that runs on the processor.
bool is_software_renderer(std::string_view renderer);

// An environment variable's value, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The renderer of the OpenGL the application would use, or none when no OpenGL context can be made.
using RendererProbe = std::function<std::optional<std::string>()>;

// The scene graph to use. `probe` is called only when the environment leaves the choice open.
SceneGraph choose_scene_graph(const EnvLookup& env, const RendererProbe& probe);

// Makes the choice for this process from its environment and its OpenGL: call after the
// application exists and before the web engine starts, which reads the choice once.
void apply_scene_graph_choice();

}  // namespace tarn::platform::qt
