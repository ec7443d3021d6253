/*
 * Builds the report as one string in document order: head with policy and style, sections with
 * fixed ids, the JSON data, then the script. The title and the data come from the caller, and each
 * passes through the helper that fits its place: HTML text or script element. Nothing is kept
 * between calls.
 */
#include "tools/report/ReportPage.h"

namespace vantrel {
namespace {

// One pass, so the ampersand of an inserted entity is not escaped again. Single quotes stay as
// they are, so the result does not suit single-quoted attributes.
std::string escapeHtml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Inside a script element no "<" may start a tag or comment; in JSON it only occurs in strings,
// where its escape reads back the same.
std::string scriptSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string renderReportPage(const std::string& title, const std::string& data) {
  std::string page;
  page.reserve(data.size() + 32768);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // Everything the page needs is inside it, except the recording the player streams.
  page +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline'; "
      "style-src 'unsafe-inline'; img-src data:; media-src 'self' file: *\">\n";
  // An empty inline icon keeps browsers from requesting a favicon; the policy allows data: images.
  page += "<link rel=\"icon\" href=\"data:,\">\n";
  page += "<title>" + escapeHtml(title) + " - vantrel-av report</title>\n";
  page += "<style>\n";
  page += kReportStyle;
  page += "</style>\n</head>\n<body>\n";
  page += "<header><h1 id=\"title\"></h1><p id=\"summary\"></p><p id=\"downloads\"></p></header>\n";
  page += "<section id=\"player-section\"></section>\n";
  page += "<section id=\"timeline-section\"><h2>Speakers</h2>";
  page += "<div id=\"lane-tools\"><button id=\"zoom-in\" title=\"Zoom in\">+</button>";
  page += "<button id=\"zoom-out\" title=\"Zoom out\">&minus;</button><button id=\"zoom-fit\">Whole recording</button>";
  page += "<span id=\"lane-span\"></span><span>(wheel to zoom, drag to move)</span></div>";
  page += "<div id=\"timeline\"><div id=\"lane-labels\"></div>";
  page += "<canvas id=\"lanes\"></canvas></div></section>\n";
  // Faces, text and masks start hidden, as their inputs are optional; the speaker and transcript
  // sections start visible.
  page += "<section id=\"faces-section\" hidden><h2>Faces</h2><canvas id=\"mouth-plot\"></canvas>";
  page += "<div class=\"thumbs\" id=\"face-thumbs\"></div></section>\n";
  page += "<section id=\"text-section\" hidden><h2>On-screen text</h2><ol id=\"text-lines\"></ol>";
  page += "<div class=\"thumbs\" id=\"text-thumbs\"></div>";
  page += "</section>\n";
  page += "<section id=\"masks-section\" hidden><h2>Person masks</h2><div class=\"thumbs\" id=\"mask-thumbs\"></div>";
  page += "</section>\n";
  page += "<section id=\"transcript-section\"><h2>Transcript</h2>";
  page += "<div id=\"search\"><input id=\"search-box\" type=\"search\" placeholder=\"Search the transcript\" ";
  page += "aria-label=\"Search the transcript\"><span id=\"search-count\"></span></div><ol id=\"search-hits\"></ol>";
  page += "<div id=\"transcript\"></div></section>\n";
  // The JSON type keeps the browser from running this element. It precedes the script because an
  // inline script runs once parsed, when only the elements above it exist.
  page += "<script id=\"report-data\" type=\"application/json\">";
  page += scriptSafe(data);
  page += "</script>\n<script>\n";
  // Inserted unescaped, like the style, so neither may contain its own element's closing tag.
  page += kReportScript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace vantrel
