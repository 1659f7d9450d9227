// The start-up floor of a desktop program: a bare GtkApplication that registers on the
// session bus, prints "activated" when activated and quits.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new("com.tarvik.benchfloor", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* a, gpointer) {
                     std::printf("activated\n");
                     std::fflush(stdout);
                     g_application_quit(a);
                   }),
                   nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
