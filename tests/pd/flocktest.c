/* flocktest: a Pd library for the Pd tests only (loaded with -lib flocktest).
 *   [fullprint LABEL...]  writes every message it gets to standard error as one line,
 *                         "LABEL...: SELECTOR ATOM...", floats with nine significant
 *                         digits, so that every 32-bit float reads back exactly.
 *   [oddfloat]            "nan", "inf", "-inf" or "huge" out as that float. */
#include <m_pd.h>
#include <math.h>
#include <stdio.h>

static t_class* fullprint_class;
static t_class* oddfloat_class;

typedef struct {
  t_object obj;
  t_binbuf* label;
} t_fullprint;

static void print_atom(const t_atom* a) {
  if (a->a_type == A_FLOAT) {
    fprintf(stderr, " %.9g", a->a_w.w_float);
  } else if (a->a_type == A_SYMBOL) {
    fprintf(stderr, " %s", a->a_w.w_symbol->s_name);
  } else {
    fprintf(stderr, " ?");
  }
}

static void fullprint_anything(t_fullprint* x, t_symbol* s, int argc, t_atom* argv) {
  const int n = binbuf_getnatom(x->label);
  const t_atom* label = binbuf_getvec(x->label);
  for (int i = 0; i < n; ++i) {
    if (i > 0) fputc(' ', stderr);
    if (label[i].a_type == A_FLOAT) {
      fprintf(stderr, "%g", label[i].a_w.w_float);
    } else if (label[i].a_type == A_SYMBOL) {
      fputs(label[i].a_w.w_symbol->s_name, stderr);
    }
  }
  fprintf(stderr, ": %s", s->s_name);
  for (int i = 0; i < argc; ++i) print_atom(&argv[i]);
  fputc('\n', stderr);
  fflush(stderr);
}

static void* fullprint_new(t_symbol* s, int argc, t_atom* argv) {
  (void)s;
  t_fullprint* x = (t_fullprint*)pd_new(fullprint_class);
  x->label = binbuf_new();
  binbuf_add(x->label, argc, argv);
  return x;
}

static void fullprint_free(t_fullprint* x) {
  binbuf_free(x->label);
}

typedef struct {
  t_object obj;
} t_oddfloat;

static void oddfloat_anything(t_oddfloat* x, t_symbol* s, int argc, t_atom* argv) {
  (void)argc;
  (void)argv;
  t_float f = 0;
  if (s == gensym("nan"))
    f = NAN;
  else if (s == gensym("inf"))
    f = INFINITY;
  else if (s == gensym("-inf"))
    f = -INFINITY;
  else if (s == gensym("huge"))
    f = 3.0e38f;
  outlet_float(x->obj.ob_outlet, f);
}

static void* oddfloat_new(void) {
  t_oddfloat* x = (t_oddfloat*)pd_new(oddfloat_class);
  outlet_new(&x->obj, &s_float);
  return x;
}

void flocktest_setup(void) {
  fullprint_class = class_new(gensym("fullprint"), (t_newmethod)(void (*)(void))fullprint_new,
                              (t_method)(void (*)(void))fullprint_free, sizeof(t_fullprint),
                              CLASS_DEFAULT, A_GIMME, 0);
  class_addanything(fullprint_class, (t_method)(void (*)(void))fullprint_anything);
  oddfloat_class = class_new(gensym("oddfloat"), (t_newmethod)(void (*)(void))oddfloat_new, 0,
                             sizeof(t_oddfloat), CLASS_DEFAULT, 0);
  class_addanything(oddfloat_class, (t_method)(void (*)(void))oddfloat_anything);
}
