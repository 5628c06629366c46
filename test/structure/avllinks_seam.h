// A node's links read from its two link words (the layout avl.h gives:
// bit 0 the balance bit of that side, bit 1 the thread flag, the rest the
// pointer); the tree's own code reads them privately, the tests read them
// here to check the AVL and thread invariants.
#pragma once

// Balance of a node from its link words: -1, 0 or +1.
int avl_balance(const void* node);
// The node's child on side 0 (left) or 1 (right), null for a thread.
void* avl_child(const void* node, int side);
