// The floor of a headless program: Qt's core and a listening socket. Prints "ready" once it listens.
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
  std::puts("ready");
  std::fflush(stdout);
  return QCoreApplication::exec();
}
