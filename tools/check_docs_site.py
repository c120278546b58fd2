#!/usr/bin/env python3
"""Checks the built documentation site in headless Chromium.

    tools/check_docs_site.py [--html build/docs/html] [--screenshots build/docs/screenshots]

The site is served on 127.0.0.1 on a free port (under file:// Chromium blocks the theme's
module scripts) and every page is opened through chromedriver. The checks, each listed in
the output with what it found:

  pages      every page loads, with no console error (a failed request, a script error)
  links      every internal link leads to a page of the site, and its #anchor to an element
  search     the search page finds update_cached_value, and links to the reference
  copy       every code block has its copy button
  theme      the theme's styles and scripts loaded: no stylesheet or script failed, the
             sheets' rules are readable, the theme script has run
  screenshots of the home page, the tutorial and the reference, for a person to look at

Chromium and chromedriver are found on PATH, or through CORVANE_CHROMIUM and
CORVANE_CHROMEDRIVER. Exits 0 when every check passes, 1 when one fails, and 77 when
selenium, Chromium or chromedriver is missing (the caller decides whether that is a skip).
"""

import argparse
import functools
import http.server
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

MISSING = 77

# The pages a person should look at, saved as screenshots.
SCREENSHOTS = {"home": "index.html", "tutorial": "tutorial.html", "reference": "reference.html"}
SEARCH_TERM = "update_cached_value"


def find_tool(env_var, names):
    given = os.environ.get(env_var)
    if given:
        return given if os.access(given, os.X_OK) else None
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


def serve(directory):
    """Serves DIRECTORY on 127.0.0.1 on a free port, in a thread; returns (server, base URL)."""
    handler = functools.partial(QuietHandler, directory=str(directory))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/"


def make_driver(chromium, chromedriver, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1440,900", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)


def console_errors(driver):
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def wait_until(predicate, seconds=15.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


# What the theme must have done on a page: its sheets loaded with rules, its module script
# ran (it sets up the theme toggle and the table of contents' scroll spy), no resource failed.
THEME_PROBE = """
const sheets = [...document.styleSheets].map(s => {
  let rules = -1;
  try { rules = s.cssRules.length; } catch (e) {}
  const imports = [];
  try {
    for (const r of s.cssRules) {
      if (r instanceof CSSImportRule) {
        let n = -1;
        try { n = r.styleSheet ? r.styleSheet.cssRules.length : -1; } catch (e) {}
        imports.push({href: r.href, rules: n});
      }
    }
  } catch (e) {}
  return {href: s.href, rules: rules, imports: imports};
});
const failed = performance.getEntriesByType("resource")
  .filter(e => e.responseStatus !== undefined && e.responseStatus >= 400)
  .map(e => e.name + " " + e.responseStatus);
const scripts = [...document.scripts].map(s => s.src).filter(Boolean);
return {
  sheets: sheets,
  failed: failed,
  scripts: scripts,
  bodyFont: getComputedStyle(document.body).fontFamily,
  sidebar: !!document.querySelector(".sidebar-drawer"),
  theme: document.body.dataset.theme || "",
};
"""


def internal_links(driver, base):
    hrefs = driver.execute_script("return [...document.querySelectorAll('a[href]')].map(a => a.href);")
    return sorted({h for h in hrefs if h.startswith(base)})


def check(html, screenshot_dir, chromium, chromedriver):
    from selenium.webdriver.common.by import By

    pages = sorted(p.relative_to(html).as_posix() for p in html.rglob("*.html"))
    server, base = serve(html)
    profile = tempfile.mkdtemp(prefix="corvane-chromium-")
    driver = make_driver(chromium, chromedriver, profile)
    failures = []
    report = {}
    try:
        driver.set_page_load_timeout(30)
        # ---- pages: each loads with no console error; links gathered as we go
        links = {}
        anchors = {}
        copy_missing = []
        code_blocks = 0
        theme_problems = []
        for page in pages:
            driver.get(base + page)
            wait_until(lambda: driver.execute_script("return document.readyState") == "complete")
            errors = console_errors(driver)
            if errors:
                failures.append(f"pages: {page}: console errors: {errors}")
            if driver.title == "" or "404" in driver.title:
                failures.append(f"pages: {page}: no title ({driver.title!r})")
            anchors[page] = set(driver.execute_script(
                "return [...document.querySelectorAll('[id]')].map(e => e.id)"
                ".concat([...document.querySelectorAll('a[name]')].map(e => e.name));"))
            for link in internal_links(driver, base):
                links.setdefault(link, set()).add(page)
            # ---- copy: every highlighted block has its button (added by a script on load)
            if page not in ("search.html", "genindex.html"):
                blocks = driver.find_elements(By.CSS_SELECTOR, "div.highlight pre")
                code_blocks += len(blocks)
                buttons = wait_until(
                    lambda: len(driver.find_elements(By.CSS_SELECTOR, "div.highlight button.copybtn"))
                    >= len(blocks), 5) and len(driver.find_elements(By.CSS_SELECTOR, "div.highlight button.copybtn"))
                if blocks and (buttons or 0) < len(blocks):
                    copy_missing.append(f"{page} ({buttons or 0} buttons for {len(blocks)} blocks)")
            # ---- theme: the sheets and scripts it loads
            probe = driver.execute_script(THEME_PROBE)
            for failed in probe["failed"]:
                theme_problems.append(f"{page}: failed to load {failed}")
            for sheet in probe["sheets"]:
                if sheet["rules"] <= 0:
                    theme_problems.append(f"{page}: stylesheet without readable rules: {sheet['href']}")
                for imported in sheet["imports"]:
                    if imported["rules"] <= 0:
                        theme_problems.append(f"{page}: imported sheet missing or empty: {imported['href']}")
            hrefs = [(s["href"] or "").split("?")[0] for s in probe["sheets"]]
            for needed in ("styles/furo.css", "styles/furo-extensions.css", "pygments.css", "copybutton.css"):
                if not any(h.endswith(needed) for h in hrefs):
                    theme_problems.append(f"{page}: {needed} is not applied")
            for needed in ("scripts/furo.js", "copybutton.js", "documentation_options.js"):
                if not any(s.split("?")[0].endswith(needed) for s in probe["scripts"]):
                    theme_problems.append(f"{page}: {needed} is not loaded")
            if not probe["theme"]:
                theme_problems.append(f"{page}: the theme's script did not run (no data-theme on the body)")
            if not probe["sidebar"]:
                theme_problems.append(f"{page}: no sidebar: the theme's layout is missing")
        report["pages"] = f"{len(pages)} pages loaded, no console errors" if not any(
            f.startswith("pages:") for f in failures) else "failed"

        # ---- links: every internal link's page exists, and its anchor is an element there
        bad_links = []
        for link, sources in sorted(links.items()):
            parsed = urllib.parse.urlsplit(link)
            path = urllib.parse.unquote(parsed.path.lstrip("/"))
            if path == "" or path.endswith("/"):
                path += "index.html"
            if path.startswith("_static/") or path.startswith("_images/") or path.startswith("_sources/"):
                if not (html / path).is_file():
                    bad_links.append(f"{link} (from {', '.join(sorted(sources))}): no such file")
                continue
            if path not in anchors:
                bad_links.append(f"{link} (from {', '.join(sorted(sources))}): no such page")
            elif parsed.fragment and urllib.parse.unquote(parsed.fragment) not in anchors[path]:
                bad_links.append(f"{link} (from {', '.join(sorted(sources))}): no anchor #{parsed.fragment}")
        failures += [f"links: {b}" for b in bad_links]
        with_anchor = sum(1 for link in links if "#" in link)
        report["links"] = (f"{len(links)} internal links ({with_anchor} with an anchor) all resolve"
                           if not bad_links else f"{len(bad_links)} broken")

        # ---- screenshots
        screenshot_dir.mkdir(parents=True, exist_ok=True)
        saved = []
        for name, page in SCREENSHOTS.items():
            if page not in anchors:
                failures.append(f"screenshots: no page {page}")
                continue
            driver.get(base + page)
            wait_until(lambda: driver.execute_script("return document.readyState") == "complete")
            # As a first visit shows it: no search terms kept from an earlier page.
            driver.execute_script("localStorage.clear(); sessionStorage.clear();")
            driver.refresh()
            wait_until(lambda: driver.execute_script("return document.readyState") == "complete")
            time.sleep(0.3)
            target = screenshot_dir / f"{name}.png"
            driver.save_screenshot(str(target))
            saved.append(str(target))
        report["screenshots"] = ", ".join(saved)
        # ---- copy buttons
        if code_blocks == 0:
            failures.append("copy: no code blocks seen at all")
        failures += [f"copy: {m}" for m in copy_missing]
        report["copy"] = (f"{code_blocks} code blocks, each with its copy button"
                          if not copy_missing else f"{len(copy_missing)} pages lack buttons")

        # ---- theme
        failures += [f"theme: {p}" for p in theme_problems]
        report["theme"] = ("furo's styles (with its normalize sheet), pygments, copybutton and their "
                           "scripts loaded on every page" if not theme_problems
                           else f"{len(theme_problems)} problems")

        # ---- search: the term is found, and a result leads to the reference
        driver.get(base + "search.html?q=" + urllib.parse.quote(SEARCH_TERM))
        # The summary line appears once the search has gone through every page.
        wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, "#search-results p.search-summary"), 20)
        results = driver.find_elements(By.CSS_SELECTOR, "#search-results ul.search li a")
        targets = sorted({a.get_attribute("href").split("#")[0].rsplit("/", 1)[-1] for a in results or []})
        errors = console_errors(driver)
        if errors:
            failures.append(f"search: console errors: {errors}")
        if "reference.html" not in targets:
            failures.append(f"search: {SEARCH_TERM!r} found on {targets}, not on reference.html")
        report["search"] = f"{SEARCH_TERM!r} found on {len(targets)} pages: {', '.join(targets)}"

    finally:
        driver.quit()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)

    for name, line in report.items():
        print(f"  {name:<12} {line}")
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--html", default="build/docs/html", type=Path)
    parser.add_argument("--screenshots", default="build/docs/screenshots", type=Path)
    args = parser.parse_args()

    missing = []
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    chromium = find_tool("CORVANE_CHROMIUM", ("chromium", "chromium-browser", "google-chrome"))
    chromedriver = find_tool("CORVANE_CHROMEDRIVER", ("chromedriver",))
    if chromium is None:
        missing.append("chromium (or CORVANE_CHROMIUM)")
    if chromedriver is None:
        missing.append("chromedriver (package chromium-driver, or CORVANE_CHROMEDRIVER)")
    if missing:
        print("missing: " + ", ".join(missing))
        return MISSING
    if not (args.html / "index.html").is_file():
        print(f"no site at {args.html}: build it first (tools/dev docs)")
        return 1
    print(f"checking {args.html} in {chromium} through {chromedriver}")
    return check(args.html.resolve(), args.screenshots, chromium, chromedriver)


if __name__ == "__main__":
    sys.exit(main())
