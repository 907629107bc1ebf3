// A stand-in for a file view of the desktop in the viewer's machine tests: a
// window at a given place that drags the given host files when pressed.
// Usage: filedrag X Y FILE...
#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

namespace {
class Source : public QLabel {
 public:
  QList<QUrl> urls;
  void mousePressEvent(QMouseEvent*) override {
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls(urls);
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction);
  }
};
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 4) return 2;
  Source w;
  w.setText("filedrag");
  w.setWindowTitle("filedrag");
  for (int i = 3; i < argc; ++i) w.urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
  w.setGeometry(atoi(argv[1]), atoi(argv[2]), 160, 80);
  w.show();
  return app.exec();
}
