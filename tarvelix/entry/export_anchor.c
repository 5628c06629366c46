/* The module's code lives in the subsystem libraries; this unit only gives
   the shared library a source of its own. */
int tarvelix_export_anchor_unused;
