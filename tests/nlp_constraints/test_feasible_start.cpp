// Placeholder until the feasible-start tests are written.
