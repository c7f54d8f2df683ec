#include "sources/cfx_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::sources {
namespace {

TEST(CfxTextTest, Entities) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&lt;b&gt; &quot;x&quot; &#39;y&#39; &apos;", "<b> \"x\" 'y' '"},
      {"&#8212; &#x2014; &mdash;", "\u2014 \u2014 \u2014"},
      {"caf&eacute;", "caf&eacute;"},    // unknown: kept
      {"a & b &amp c", "a & b &amp c"},  // no ";": kept
      {"&#0; &#xD800; &#99999999;", "\uFFFD \uFFFD \uFFFD"},
      {"&#x1F525;", "\U0001F525"},
      {"&hellip;&nbsp;", "\u2026\u00A0"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHTMLEntities(c.in), c.want) << c.in;
}

TEST(CfxTextTest, TitlesAndPaid) {
  EXPECT_EQ(cleanCfxTitle(":fire:  Best   Cars :car:"), "Best Cars");
  EXPECT_EQ(cleanCfxTitle("[QB] Garage :+1: v2"), "[QB] Garage v2");
  EXPECT_EQ(cleanCfxTitle(" :x: "), "");

  struct Case {
    std::vector<std::string> tags;
    std::string title;
    bool paid;
  };
  const std::vector<Case> cases = {
      {{"PAID"}, "Car pack", true},           {{" paid "}, "Car pack", true},
      {{"unpaid"}, "Car pack", false},        {{}, "[ Paid ] Car pack", true},
      {{}, "[PAID]Car pack", true},           {{}, "&#91;paid&#93; Car pack", true},
      {{}, "Paid car pack", false},           {{}, "[paid-ish] pack", false},
      {{"free", "esx"}, "Police job", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cfxIsPaid(c.tags, c.title), c.paid) << c.title;
}

TEST(CfxTextTest, PostAsPlainText) {
  struct Case {
    std::string what, html, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"paragraphs and breaks", "<p>First line<br/>second</p><p>Third &amp; last</p>",
       "First line second Third & last"},
      {"blocks left out",
       "<p>Intro</p><aside class=\"quote\">quoted</aside><pre><code>x=1</code></pre>"
       "<TABLE><tr><td>cell</td></tr></TABLE><details><summary>s</summary>d</details>"
       "<blockquote>said</blockquote><script>alert(1)</script><style>p{}</style>"
       "<svg><path/></svg><p>Outro</p>",
       "Intro Outro"},
      {"attachment captions and pictures",
       "<p>Look <img src=\"/a.png\" alt=\"x\"><span class=\"filename\">shot.png</span>"
       "<span class=\"informations\">1920×1080 512 KB</span> here</p>",
       "Look here"},
      {"emoji codes", "<p>Fast :rocket: cars :red_car:</p>", "Fast cars"},
      {"size captions in text", "<p>image1920×1080 1.5 MB done</p>", "done"},
      {"lists and headings", "<h2>Features</h2><ul><li>One</li><li>Two</li></ul>",
       "Features One Two"},
      {"entities decoded after tags", "<p>&lt;script&gt; is text</p>", "<script> is text"},
      {"white space", "<p>  a\n\n\t b  </p>", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cfxCookedToPlainText(c.html), c.want) << c.what;
}

TEST(CfxTextTest, PostHTMLIsReducedToASafeSubset) {
  const std::string base = "https://forum.example";
  struct Case {
    std::string what, html, want;
  };
  const std::vector<Case> cases = {
      {"kept formatting", "<p class=\"x\" style=\"color:red\">Hi <b>there</b><br></p>",
       "<p>Hi <b>there</b><br></p>"},
      {"script and style go whole", "a<script>alert(1)</script>b<STYLE>*{}</STYLE>c", "abc"},
      {"unclosed script takes the rest", "a<script>alert(1)", "a"},
      {"event attributes dropped", "<img src=x onerror=alert(1)><p onclick=\"x()\">t</p>",
       "<p>t</p>"},
      {"picture with a web address",
       "<img src=\"https://cdn.example/p.png\" alt=\"a &quot;b&quot;\" onerror=\"x\">",
       "<img src=\"https://cdn.example/p.png\" alt=\"a &quot;b&quot;\" loading=\"lazy\" "
       "referrerpolicy=\"no-referrer\">"},
      {"forum paths made absolute", "<a href=\"/t/x/1\">topic</a>",
       "<a href=\"https://forum.example/t/x/1\" rel=\"noopener noreferrer nofollow\" "
       "target=\"_blank\">topic</a>"},
      {"script addresses dropped",
       "<a href=\"javascript:alert(1)\">x</a><a href=\"jav&#x61;script:alert(1)\">y</a>"
       "<a href=\" data:text/html,hi\">z</a>",
       "<a>x</a><a>y</a><a>z</a>"},
      {"frames, forms, objects", "<iframe src=\"https://e\">in</iframe><form><input></form>ok",
       "ok"},
      {"unknown elements leave their text", "<font color=red>red</font> <marquee>m</marquee>",
       "red m"},
      {"comments and declarations", "<!-- <script>x</script> -->a<!DOCTYPE html>b<?php x ?>c",
       "abc"},
      {"text re-escaped", "1 < 2 & \"3\" > 'x' &lt;b&gt;",
       "1 &lt; 2 &amp; &quot;3&quot; &gt; &#39;x&#39; &lt;b&gt;"},
      {"split tags", "<scr<script>ipt>alert(1)</script>", "ipt&gt;alert(1)"},
      {"quoted > inside an attribute", "<a title=\"a>b\" href=\"https://e/x\">l</a>",
       "<a href=\"https://e/x\" rel=\"noopener noreferrer nofollow\" target=\"_blank\">l</a>"},
      {"unterminated tag", "text<a href=\"https://e/", "text"},
      {"svg with a script", "<svg onload=alert(1)><script>x</script></svg>after", "after"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeCfxHTML(c.html, base + "/"), c.want) << c.what;

  // Whatever comes in, nothing that runs comes out.
  for (const std::string nasty :
       {"<<script>script>alert(1)<</script>/script>", "<img/src=x/onerror=alert(1)>",
        "<a href='javascript:x'>", "<body onload=x>", "<math><mi xlink:href=x>", "<object data=x>",
        "<embed src=x>", "<p style=\"background:url(javascript:x)\">"}) {
    std::string out = SanitizeCfxHTML(nasty, base);
    for (const char* bad : {"<script", "onerror", "onload", "javascript:", "<object", "<embed",
                            "style=", "<body", "<math"}) {
      EXPECT_EQ(out.find(bad), std::string::npos) << nasty << " gave " << out;
    }
  }
}

}  // namespace
}  // namespace kv::sources
