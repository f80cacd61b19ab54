// The page as the browser loads it. Its script is native ES modules: index.html loads the
// entry, each module imports the next, and modulepreload hints let the browser fetch them all
// at once. A module left out of the build or out of the hints would break only the page, at
// run time; these tests make it break the build's tests instead.
//
// They also hold the modules to one direction. A view is a folder under /js/views/ (the
// Devices tab's list, panel and sheets are /js/views/devices/*.js); every other module under
// /js/ is shared (state and stream, API reads, DOM helpers, wording, icons, navigation), and
// /app.js is the entry. The entry may import anything; a view imports its own folder and
// shared modules; a shared module imports only shared ones; nothing imports the entry; and
// no chain of imports comes back to where it started. One view asks another for something
// through /js/nav.js instead of importing it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "webui/embedded.hpp"
#include "webui/handler.hpp"

namespace corvane::webui {
namespace {

// The specifiers of a module's static imports and re-exports: `import … from 'x'`,
// `import 'x'` and `export … from 'x'`, each statement starting a line as the page writes
// them. (The page uses no dynamic import().)
std::vector<std::string> importsOf(const std::string& js) {
  static const std::regex statement(
      R"((?:^|\n)(?:import\s*|(?:import|export)\b[^;'"]*?\bfrom\s*)['"]([^'"]+)['"])");
  std::vector<std::string> out;
  for (std::sregex_iterator it(js.begin(), js.end(), statement), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// The path a specifier names, resolved from the module at `from` as the browser does; empty
// for a bare name ("lodash"), which only a bundler could resolve.
std::string resolve(const std::string& from, const std::string& spec) {
  std::string joined;
  if (spec.starts_with('/'))
    joined = spec;
  else if (spec.starts_with("./") || spec.starts_with("../"))
    joined = from.substr(0, from.rfind('/') + 1) + spec;
  else
    return "";
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (part != "." && !part.empty()) {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string path;
  for (const auto& p : parts) path += "/" + p;
  return path;
}

// The value of `attr` in every <tag …> of the document that carries `marker` (an attribute
// written out, such as rel="modulepreload").
std::vector<std::string> tagValues(const std::string& html, const std::string& tag,
                                   const std::string& marker, const std::string& attr) {
  const std::regex element("<" + tag + R"(\b[^>]*>)");
  const std::regex value("\\b" + attr + R"re(="([^"]*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), element), end; it != end; ++it) {
    std::string t = it->str();
    std::smatch v;
    if (t.find(marker) != std::string::npos && std::regex_search(t, v, value)) out.push_back(v[1]);
  }
  return out;
}

constexpr std::string_view kEntry = "/app.js";
constexpr std::string_view kViews = "/js/views/";

// The view a module belongs to (the folder under /js/views/), or empty for the entry and the
// shared modules.
std::string viewOf(const std::string& path) {
  if (!path.starts_with(kViews)) return "";
  size_t end = path.find('/', kViews.size());
  return end == std::string::npos ? "" : path.substr(kViews.size(), end - kViews.size());
}

// What breaks the one-way rule in one import, or empty.
std::string layerProblem(const std::string& from, const std::string& to) {
  if (to == kEntry) return fmt::format("{} imports the entry {}", from, to);
  const std::string fromView = viewOf(from), toView = viewOf(to);
  if (from == kEntry || toView.empty() || fromView == toView) return "";
  if (fromView.empty())
    return fmt::format("{} is shared but imports {} of the view {}", from, to, toView);
  return fmt::format("{} of the view {} imports {} of the view {}: ask through /js/nav.js", from,
                     fromView, to, toView);
}

// Every cycle of imports, each once, as "import cycle: /a.js → /b.js → /a.js" starting from
// the first of its modules in path order.
std::vector<std::string> cyclesOf(const std::map<std::string, std::vector<std::string>>& edges) {
  std::set<std::string> found;
  std::map<std::string, int> mark;  // 1 while on the current path, 2 once done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& m) {
    mark[m] = 1;
    path.push_back(m);
    if (auto it = edges.find(m); it != edges.end()) {
      for (const auto& next : it->second) {
        if (mark[next] == 1) {
          std::vector<std::string> cycle(std::find(path.begin(), path.end(), next), path.end());
          std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
          std::string text = "import cycle:";
          for (const auto& c : cycle) text += fmt::format(" {} →", c);
          found.insert(text + " " + cycle.front());
        } else if (mark[next] == 0) {
          visit(next);
        }
      }
    }
    path.pop_back();
    mark[m] = 2;
  };
  for (const auto& [m, next] : edges)
    if (mark[m] == 0) visit(m);
  return {found.begin(), found.end()};
}

// Everything wrong with the page's modules in a set of files: a module that imports a file
// not in the set or a bare name, an imported module without a modulepreload hint (the browser
// would find it only after its importer arrived, one round trip per level), a hint for a file
// not in the set, a script file that nothing loads, an import against the one-way rule and an
// import cycle.
std::vector<std::string> moduleProblems(const std::vector<EmbeddedFile>& files) {
  std::map<std::string, std::string> byPath;
  for (const auto& f : files) byPath.emplace(f.path, f.data);
  if (!byPath.contains("/index.html")) return {"no /index.html"};
  const std::string& html = byPath["/index.html"];
  std::vector<std::string> problems;
  std::set<std::string> hinted;
  for (const auto& h : tagValues(html, "link", R"(rel="modulepreload")", "href")) {
    hinted.insert(h);
    if (!byPath.contains(h))
      problems.push_back(fmt::format("a hint names {}, which is not there", h));
  }
  const std::vector<std::string> entries = tagValues(html, "script", R"(type="module")", "src");
  if (entries.empty()) problems.push_back("index.html loads no script module");
  for (const auto& e : entries)
    if (!byPath.contains(e))
      problems.push_back(fmt::format("index.html loads {}, which is not there", e));
  std::set<std::string> seen;
  std::map<std::string, std::vector<std::string>> edges;  // module -> the modules it imports
  std::vector<std::string> todo = entries;
  while (!todo.empty()) {
    std::string m = todo.back();
    todo.pop_back();
    if (!byPath.contains(m) || !seen.insert(m).second) continue;
    if (!hinted.contains(m) && std::find(entries.begin(), entries.end(), m) == entries.end())
      problems.push_back(fmt::format("{} has no modulepreload hint", m));
    edges[m];
    for (const auto& spec : importsOf(byPath[m])) {
      std::string p = resolve(m, spec);
      if (p.empty()) {
        problems.push_back(fmt::format("{} imports '{}', which is no path", m, spec));
      } else if (!byPath.contains(p)) {
        problems.push_back(fmt::format("{} imports {}, which is not there", m, p));
      } else {
        if (std::string layer = layerProblem(m, p); !layer.empty()) problems.push_back(layer);
        edges[m].push_back(p);
        todo.push_back(p);
      }
    }
  }
  for (const auto& [path, data] : byPath)
    if (path.ends_with(".js") && !seen.contains(path))
      problems.push_back(fmt::format("{} is there but nothing loads it", path));
  for (auto& cycle : cyclesOf(edges)) problems.push_back(std::move(cycle));
  return problems;
}

TEST(PageModules, EveryModuleIsEmbeddedPreloadedAndLoaded) {
  EXPECT_EQ(moduleProblems(embeddedFiles()), std::vector<std::string>{});
}

// An index.html with these modulepreload hints that loads /app.js.
std::string indexWith(const std::vector<std::string>& hints) {
  std::string html;
  for (const auto& h : hints) html += fmt::format("<link rel=\"modulepreload\" href=\"{}\">\n", h);
  return html + "<script type=\"module\" src=\"/app.js\"></script>\n";
}

TEST(PageModules, ModuleProblemsAreFound) {
  const std::string importA = "import {\n  x,\n  y,\n} from './js/a.js';\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"every form of import, all there and hinted",
       {{"/index.html", indexWith({"/js/a.js", "/js/b.js", "/js/c.js"})},
        {"/app.js", importA + "start();\n"},
        {"/js/a.js", "import './b.js';\n"},
        {"/js/b.js", "export { x } from '../js/c.js';\nexport const s = 'import \"./no.js\"';\n"},
        {"/js/c.js", ""}},
       {}},
      {"an imported module without a hint",
       {{"/index.html", indexWith({"/js/a.js"})},
        {"/app.js", importA},
        {"/js/a.js", "import { z } from './b.js';\n"},
        {"/js/b.js", ""}},
       {"/js/b.js has no modulepreload hint"}},
      {"an import of a file that is not there",
       {{"/index.html", indexWith({"/js/a.js"})},
        {"/app.js", importA},
        {"/js/a.js", "import { z } from './gone.js';\n"}},
       {"/js/a.js imports /js/gone.js, which is not there"}},
      {"a bare name",
       {{"/index.html", indexWith({"/js/a.js"})},
        {"/app.js", importA},
        {"/js/a.js", "import _ from 'lodash';\n"}},
       {"/js/a.js imports 'lodash', which is no path"}},
      {"a stale hint and a module nothing loads",
       {{"/index.html", indexWith({"/js/a.js"})}, {"/app.js", "start();\n"}, {"/js/stray.js", ""}},
       {"a hint names /js/a.js, which is not there", "/js/stray.js is there but nothing loads it"}},
      {"no entry", {{"/index.html", "<body></body>"}}, {"index.html loads no script module"}},
      {"the entry imports views, a view its own folder and shared modules, shared ones each other",
       {{"/index.html",
         indexWith({"/js/views/devices/list.js", "/js/views/devices/panel.js",
                    "/js/views/groups/cards.js", "/js/state.js", "/js/dom.js", "/js/nav.js"})},
        {"/app.js", "import './js/views/devices/list.js';\nimport './js/views/groups/cards.js';\n"},
        {"/js/views/devices/list.js",
         "import './panel.js';\nimport '../../state.js';\nimport '../../nav.js';\n"},
        {"/js/views/devices/panel.js", "import '../../dom.js';\n"},
        {"/js/views/groups/cards.js", "import { openPanel } from '../../nav.js';\n"},
        {"/js/state.js", "import './dom.js';\n"},
        {"/js/dom.js", ""},
        {"/js/nav.js", ""}},
       {}},
      {"a cycle of imports, found once and named from its first module",
       {{"/index.html", indexWith({"/js/a.js", "/js/b.js", "/js/c.js"})},
        {"/app.js", "import './js/c.js';\n"},
        {"/js/c.js", "import './a.js';\n"},
        {"/js/a.js", "import './b.js';\n"},
        {"/js/b.js", "import './c.js';\n"}},
       {"import cycle: /js/a.js → /js/b.js → /js/c.js → /js/a.js"}},
      {"a view importing another view",
       {{"/index.html", indexWith({"/js/views/devices/panel.js", "/js/views/groups/cards.js"})},
        {"/app.js", "import './js/views/devices/panel.js';\n"},
        {"/js/views/devices/panel.js", "import { drawGroups } from '../groups/cards.js';\n"},
        {"/js/views/groups/cards.js", ""}},
       {"/js/views/devices/panel.js of the view devices imports /js/views/groups/cards.js of the "
        "view groups: ask through /js/nav.js"}},
      {"a shared module importing a view",
       {{"/index.html", indexWith({"/js/state.js", "/js/views/devices/list.js"})},
        {"/app.js", "import './js/state.js';\n"},
        {"/js/state.js", "import { drawCount } from './views/devices/list.js';\n"},
        {"/js/views/devices/list.js", ""}},
       {"/js/state.js is shared but imports /js/views/devices/list.js of the view devices"}},
      {"a view importing the entry",
       {{"/index.html", indexWith({"/js/views/devices/list.js"})},
        {"/app.js", "import './js/views/devices/list.js';\n"},
        {"/js/views/devices/list.js", "import '../../../app.js';\n"}},
       {"/js/views/devices/list.js imports the entry /app.js",
        "import cycle: /app.js → /js/views/devices/list.js → /app.js"}},
  };
  for (const auto& c : cases) {
    std::vector<EmbeddedFile> files;
    for (const auto& [path, data] : c.files) files.push_back({path, data});
    EXPECT_EQ(moduleProblems(files), c.problems) << c.name;
  }
}

TEST(PageModules, ModulesAreServedAsScriptsWithTheirETags) {
  Handler h;
  int modules = 0;
  for (const auto& f : embeddedFiles()) {
    if (!f.path.ends_with(".js")) continue;
    ++modules;
    HttpRequest r;
    r.method = "GET";
    r.path = std::string(f.path);
    auto res = h.serve(r);
    EXPECT_EQ(res.status, 200) << f.path;
    EXPECT_EQ(res.header("Content-Type"), "text/javascript; charset=utf-8") << f.path;
    EXPECT_EQ(res.header("Cache-Control"), "no-cache") << f.path;
    EXPECT_EQ(res.content(), f.data) << f.path;
    std::string tag = h.etagOf(r.path);
    EXPECT_EQ(res.header("ETag"), tag) << f.path;
    r.headers = {{"If-None-Match", tag}};
    EXPECT_EQ(h.serve(r).status, 304) << f.path;
  }
  EXPECT_GT(modules, 1);
}

// The build hashes each file (embed.cmake): its ETags are the ones hashing the bytes served
// would give, so a stale or wrong digest cannot keep a browser on an old file.
TEST(PageModules, BuiltDigestsGiveTheETagsOfTheFilesServed) {
  Handler built;
  std::vector<EmbeddedFile> bare;
  for (const auto& f : embeddedFiles()) {
    EXPECT_EQ(f.sha256.size(), 64U) << f.path;
    bare.push_back({f.path, f.data, {}});
  }
  Handler hashed(bare);
  for (const auto& f : bare)
    EXPECT_EQ(built.etagOf(std::string(f.path)), hashed.etagOf(std::string(f.path))) << f.path;
}

}  // namespace
}  // namespace corvane::webui
