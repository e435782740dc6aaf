// The floor of a tray program: what any Qt 6 window with Chinese labels, a tray menu of five items
// and a listening socket costs. It prints "ready" once the socket listens.
#include <QApplication>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Orvane floor"));
  window.setFixedSize(580, 510);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("连接 Codex 到 Orvane")));
  layout->addWidget(new QLineEdit);
  layout->addWidget(new QLabel(QStringLiteral("选择线路与模型，然后连接。")));
  layout->addWidget(new QPushButton(QStringLiteral("连接并启用")));
  layout->addWidget(new QLabel(QStringLiteral("准备就绪。")));
  QMenu menu;
  for (const char* item : {"打开连接助手", "连接", "启动 Codex", "打开仪表盘", "断开并退出"}) menu.addAction(QString::fromUtf8(item));
  QSystemTrayIcon tray;
  tray.setContextMenu(&menu);
  tray.show();
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
  window.show();
  std::puts("ready");
  std::fflush(stdout);
  return QApplication::exec();
}
