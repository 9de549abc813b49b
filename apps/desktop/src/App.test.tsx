import { render, screen } from '@testing-library/react';
import App from './App';
import { installFakeBridge } from './test/fakeBridge';

describe('App', () => {
  it('shows the daemon version that the native command answers', async () => {
    const calls = installFakeBridge({
      daemon_version: () => ({ name: 'lumoxd', version: '0.0.2', core: '0.0.2' }),
    });
    render(<App />);
    expect(await screen.findByTestId('daemon-version')).toHaveTextContent('lumoxd 0.0.2');
    expect(calls[0]).toEqual({ cmd: 'daemon_version', args: {} });
  });

  it('shows the error text when the command fails', async () => {
    installFakeBridge({
      daemon_version: () => {
        throw 'error sending request for url (http://127.0.0.1:47821/version)';
      },
    });
    render(<App />);
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'error sending request for url (http://127.0.0.1:47821/version)',
    );
  });

  it('reports a missing bridge instead of waiting for ever', async () => {
    render(<App />);
    expect(await screen.findByRole('alert')).toHaveTextContent('the native bridge is not available');
  });
});
