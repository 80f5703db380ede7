#include "app_origin.hpp"

#include <gtest/gtest.h>

namespace tarn::platform::qt {
namespace {

TEST(AppOrigin, PagesComeFromTheEmbeddedFilesAndOnlyTheyAreOwn) {
  EXPECT_EQ(app_page_url(QStringLiteral("index.html")).toString(), QStringLiteral("tarn://app/index.html"));
  EXPECT_EQ(app_page_url(QStringLiteral("/index.html")).toString(), QStringLiteral("tarn://app/index.html"));
  struct Case {
    const char* url;
    bool own;
  } cases[] = {
      {"tarn://app/index.html", true},  {"tarn://app/assets/x.js", true}, {"tarn://other/index.html", false},
      {"https://app/index.html", false}, {"tarn://app:8080/", false},     {"http://localhost:1420/", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin(QUrl(QString::fromLatin1(c.url))), c.own) << c.url;
}

}  // namespace
}  // namespace tarn::platform::qt
