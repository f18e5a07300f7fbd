// The web view's own frame-rate ceiling on this machine, without the application: a bare
// undecorated window holding one web view, set up as the application sets up its windows
// (the DMA-BUF renderer off, hardware acceleration always), whose page repaints the whole
// window on every step. Prints, for each page and window size, the steps a second the page
// makes and the frames a second the window is given (draws of the web view), on screen with
// animation frames and parked at the screen's right edge with a 16 ms timer (how the output
// window steps there), so the output benchmark's figures can be read against what any page
// reaches in a window of that size.
//
// Measured here (no GPU, Xvfb, idle machine, two runs of 4 and 5 s a case): every page is
// given 57–61 frames a second at 960×540, 41–59 at 1280×720 and 19–27 at 1920×1080, on screen
// or parked; parked, a timer steps the page faster than the window is given frames.
// Run by hand under a display at least 1920×1080:
//   xvfb-run -s "-screen 0 1920x1080x24" build/webview_ceiling_bench [seconds-per-case]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// {{DRIVER}} and {{PAINT}} are replaced per case. Every page reports its rate in its title
// once a second.
constexpr const char* kPage = R"html(<!doctype html><html><head><style>
html,body{margin:0;background:#000;overflow:hidden}
#s{position:fixed;inset:0;width:100vw;height:100vh;display:block}
</style></head><body><canvas id=s></canvas><script>
const paint = "{{PAINT}}", driver = "{{DRIVER}}";
const s = document.getElementById("s");
s.width = innerWidth; s.height = innerHeight;
let draw;
if (paint === "css") {
  draw = (t) => { s.style.background = "hsl(" + ((t / 10) % 360) + ",60%,40%)"; };
} else if (paint === "2d") {
  const g = s.getContext("2d");
  draw = (t) => { g.fillStyle = "hsl(" + ((t / 10) % 360) + ",60%,40%)"; g.fillRect(0, 0, s.width, s.height); };
} else {
  const gl = s.getContext("webgl2", { alpha: false, antialias: false });
  const sh = (type, src) => { const o = gl.createShader(type); gl.shaderSource(o, src); gl.compileShader(o); return o; };
  const p = gl.createProgram();
  gl.attachShader(p, sh(gl.VERTEX_SHADER, "#version 300 es\nin vec2 v;void main(){gl_Position=vec4(v,0.,1.);}"));
  gl.attachShader(p, sh(gl.FRAGMENT_SHADER, "#version 300 es\nprecision highp float;uniform float t;uniform vec2 r;out vec4 o;" +
    "void main(){vec2 u=gl_FragCoord.xy/r;o=vec4(.5+.5*sin(t+u.x*6.),u.y,.5+.5*cos(t*1.3+u.y*4.),1.);}"));
  gl.linkProgram(p); gl.useProgram(p);
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0); gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  const ut = gl.getUniformLocation(p, "t"), ur = gl.getUniformLocation(p, "r");
  draw = (t) => { gl.viewport(0, 0, s.width, s.height); gl.uniform1f(ut, t / 1000); gl.uniform2f(ur, s.width, s.height); gl.drawArrays(gl.TRIANGLES, 0, 3); };
}
let frames = 0, since = performance.now();
const step = () => {
  const now = performance.now();
  draw(now);
  frames++;
  if (now - since >= 1000) { document.title = "fps " + (frames * 1000 / (now - since)).toFixed(1); frames = 0; since = now; }
};
if (driver === "raf") { const f = () => { step(); requestAnimationFrame(f); }; requestAnimationFrame(f); }
else setInterval(step, 16);
</script></body></html>)html";

struct Case {
  const char* paint;
  int w, h;
  bool parked;
};

struct Run {
  GMainLoop* loop = nullptr;
  std::vector<double> fps;
  // Frames the window was given: each new picture of the web view is one draw of it.
  int draws = 0;
  gint64 draws_since = 0;
  std::vector<double> shown;
};

struct Rates {
  double steps;
  double shown;
};

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  double v = 0;
  if (!title || std::sscanf(title, "fps %lf", &v) != 1) return;
  auto* run = static_cast<Run*>(data);
  run->fps.push_back(v);
  const gint64 now = g_get_monotonic_time();
  if (run->draws_since) run->shown.push_back(run->draws * 1e6 / double(now - run->draws_since));
  run->draws = 0;
  run->draws_since = now;
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
  static_cast<Run*>(data)->draws++;
  return FALSE;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Rates run_case(const Case& c, int seconds, int screen_w) {
  std::string page = kPage;
  replace_all(page, "{{PAINT}}", c.paint);
  replace_all(page, "{{DRIVER}}", c.parked ? "timer" : "raf");
  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), c.w, c.h);
  const int x = c.parked ? screen_w - 8 : 0;
  gtk_window_move(GTK_WINDOW(win), x, 0);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  webkit_settings_set_enable_webgl(settings, TRUE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &run);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), &run);
  webkit_web_view_load_html(view, page.c_str(), "http://localhost/");
  gtk_widget_show_all(win);
  gtk_window_move(GTK_WINDOW(win), x, 0);
  g_timeout_add_seconds(
      seconds + 2,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      run.loop);
  g_main_loop_run(run.loop);
  gtk_widget_destroy(win);
  g_main_loop_unref(run.loop);
  // The first two readings cover the page's start.
  for (auto* v : {&run.fps, &run.shown})
    if (v->size() > 2) v->erase(v->begin(), v->begin() + 2);
  return {median(run.fps), median(run.shown)};
}

}  // namespace

int main(int argc, char** argv) {
  // As the application: the DMA-BUF renderer off (a GPU-less X server has no use for it).
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -s \"-screen 0 1920x1080x24\"\n");
    return 2;
  }
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;
  GdkRectangle screen{0, 0, 1920, 1080};
  if (GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default())) gdk_monitor_get_geometry(m, &screen);
  std::printf("a bare web view repainting its whole window, median frames a second over %d s\n", seconds);
  std::printf("%-6s %-10s %-28s %10s %12s\n", "page", "window", "placement", "page steps", "frames shown");
  for (const char* paint : {"css", "2d", "webgl"}) {
    for (const auto& [w, h] : {std::pair{960, 540}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
      for (bool parked : {false, true}) {
        const Rates r = run_case({paint, w, h, parked}, seconds, screen.width);
        char size[16];
        std::snprintf(size, sizeof size, "%dx%d", w, h);
        std::printf("%-6s %-10s %-28s %10.1f %12.1f\n", paint, size, parked ? "parked, 16 ms timer" : "on screen, animation frames",
                    r.steps, r.shown);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
