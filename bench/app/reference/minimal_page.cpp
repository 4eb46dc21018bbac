// The reference for the app benchmarks: the smallest program on the same web engine, one
// window showing a one-line page. What the app costs above this is the app's own.
// Built by bench/run with the system's Qt (no CMake target: it is not part of the product).
#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  // Drawn the way the app draws its window (software composition, no OpenGL), so the two
  // figures compare the pages and not the graphics stacks.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  qputenv("QT_XCB_GL_INTEGRATION", "none");
  QApplication app(argc, argv);
  QWebEngineView view;
  view.setWindowTitle("minimal-page");
  view.resize(1024, 768);
  view.setHtml("<!doctype html><html><body><p>minimal page</p></body></html>",
               QUrl("https://minimal-page.invalid/"));
  view.show();
  return QApplication::exec();
}
