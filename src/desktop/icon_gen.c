/* Draws the application icon (a 1024 x 1024 PNG) at build time: a rounded
 * blue square with a white upward arrow over a tray. Usage: icon_gen OUT.png */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <math.h>
#include <stdio.h>

static int inside_rounded(double x, double y, double x0, double y0, double x1, double y1, double r) {
  double cx = x < x0 + r ? x0 + r : (x > x1 - r ? x1 - r : x);
  double cy = y < y0 + r ? y0 + r : (y > y1 - r ? y1 - r : y);
  if (x < x0 || x > x1 || y < y0 || y > y1) return 0;
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

static int in_arrow(double x, double y) {
  /* shaft */
  if (x >= 452 && x <= 572 && y >= 330 && y <= 640) return 1;
  /* head: triangle with apex (512, 170) and base y = 400 from 322 to 702 */
  if (y >= 170 && y <= 400) {
    double half = (y - 170) / 230.0 * 190.0;
    if (fabs(x - 512) <= half) return 1;
  }
  /* tray */
  if (y >= 700 && y <= 800 && x >= 232 && x <= 792) return 1;
  if (x >= 232 && x <= 322 && y >= 560 && y <= 800) return 1;
  if (x >= 702 && x <= 792 && y >= 560 && y <= 800) return 1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: icon_gen OUT.png\n");
    return 2;
  }
  const int n = 1024;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, n, n);
  int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < n; y++) {
    for (int x = 0; x < n; x++) {
      guchar* p = px + y * stride + x * 4;
      double fx = x + 0.5, fy = y + 0.5;
      if (!inside_rounded(fx, fy, 32, 32, n - 32, n - 32, 200)) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else if (in_arrow(fx, fy)) {
        p[0] = p[1] = p[2] = 255;
        p[3] = 255;
      } else {
        double t = fy / n; /* gentle vertical gradient of the accent colour */
        p[0] = (guchar)(31 - 10 * t);
        p[1] = (guchar)(111 - 30 * t);
        p[2] = (guchar)(235 - 40 * t);
        p[3] = 255;
      }
    }
  }
  GError* err = NULL;
  if (!gdk_pixbuf_save(pb, argv[1], "png", &err, NULL)) {
    fprintf(stderr, "icon_gen: %s\n", err ? err->message : "save failed");
    return 1;
  }
  g_object_unref(pb);
  return 0;
}
